// The chat server double's answers per request kind.
#include "support/chat_server/chat_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/base64.h"
#include "common/hex.h"
#include "crypto/ed25519.h"
#include "crypto/sha2.h"

namespace tolvenmark::testing {
namespace {

common::Bytes to_bytes(const std::string& s) {
  return common::Bytes(s.begin(), s.end());
}

// Later messages overwrite earlier ones, so the last user message with text content wins. Content
// of another type is passed over, and without a match the result is empty.
std::string last_user_text(const Json& request) {
  if (!request.contains("messages") || !request["messages"].is_array())
    return "";
  std::string text;
  for (const Json& m : request["messages"]) {
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") &&
        m["content"].is_string())
      text = m["content"].get<std::string>();
  }
  return text;
}

// Marks an error reply as a failed check; answer() takes it off again.
constexpr const char* kCheckMarker = "__check_failed";

// A refusal that belongs to normal play, such as an empty balance. It carries no marker, so
// answer() sends it without reporting it. Its "kind" replaces the request's kind when answer()
// merges the body.
Json refusal(std::string text) {
  return Json{{"kind", "error"}, {"error", std::move(text)}};
}

// None when the keys stand in the client's order, else the refusal.
std::optional<Json> wrong_keys(const Json& request, std::string_view expected) {
  // The comparison is on the whole list, so a missing, an extra and a misplaced key all fail. It
  // relies on Json keeping members in the order they arrived.
  std::string got = key_order(request);
  if (got == expected)
    return std::nullopt;
  return check_failure("unexpected request keys: " + got);
}

// A missing member and one of another type both read as empty text, so callers can go straight on
// to a check that then fails.
std::string text_of(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string hex_sha256(std::string_view text) {
  return common::hex_encode(crypto::sha256(common::as_bytes(text)));
}

// A new invoice as a coin payment server raises one: a Bitcoin option and a
// card option whose link the test's provider domain accepts.
Json invoice_reply(const Json& request) {
  // The caller must have run invoice_request_refusal() first, which makes sure "usd" is there and
  // unsigned. The price is 100000 KELVO per dollar, so 5 dollars give 500000.
  std::uint64_t usd = request["usd"].get<std::uint64_t>();
  return Json{
      {"invoiceId", "inv-1"},
      {"amountUsd", usd},
      {"amountKelvo", usd * 100000},
      {"expiresAt", 1900000000000},
      {"instruction", "pay within the hour"},
      {"options",
       Json::array({Json{{"method", "BTC"},
                         {"uri", "bitcoin:tb1qtest?amount=0.0001"},
                         {"destination", "tb1qtest"},
                         {"amount", "0.0001"},
                         {"currency", "BTC"}},
                    Json{{"method", "card"}, {"checkout", "https://pay.card.example/c/inv-1"}}})},
      {"testnet", request.contains("testnet")}};
}

}  // namespace

// For requests a correct client would not send. The marker makes answer() pass the text to the
// refusal sink, so the test hears of it even if the client hides the error.
Json check_failure(std::string text) {
  Json out = refusal(std::move(text));
  out[kCheckMarker] = true;
  return out;
}

// The key check comes first because the later lines read "usd" without looking whether it exists.
// "testnet" may be absent or true; a false one is refused, since the client is expected to leave
// the member out instead.
std::optional<Json> invoice_request_refusal(const Json& r) {
  const bool testnet = r.contains("testnet");
  if (auto bad = wrong_keys(r, testnet ? "v,kind,id,publicKey,usd,method,nonce,sig,testnet,app"
                                       : "v,kind,id,publicKey,usd,method,nonce,sig,app"))
    return *bad;
  if (!r["usd"].is_number_unsigned() || (testnet && r["testnet"] != true))
    return check_failure("bad invoice request");
  const std::string pem = text_of(r, "publicKey");
  // The signed text is rebuilt from the request: for 5 dollars and nonce "n1" it is "<pem
  // id>:invoice:5:n1". Any change to this format has to match what the client signs.
  std::string text = fmt::format("{}:invoice:{}:{}", pem_id(pem), r["usd"].get<std::uint64_t>(),
                                 text_of(r, "nonce"));
  if (!signature_valid(pem, text, text_of(r, "sig")))
    return check_failure("bad account signature");
  return std::nullopt;
}

// The three saved_ readers throw on a missing or mistyped member instead of using a default, so
// damaged saved state stops restore_sessions() before it changes anything. The object test comes
// first because find() is only meant for objects.
std::uint64_t saved_unsigned(const Json& state, const char* key) {
  auto it = state.is_object() ? state.find(key) : state.end();
  if (!state.is_object() || it == state.end() || !it->is_number_unsigned())
    throw std::runtime_error(fmt::format("\"{}\" is not an unsigned number", key));
  return it->get<std::uint64_t>();
}

std::string saved_text(const Json& state, const char* key) {
  auto it = state.is_object() ? state.find(key) : state.end();
  if (!state.is_object() || it == state.end() || !it->is_string())
    throw std::runtime_error(fmt::format("\"{}\" is not a text", key));
  return it->get<std::string>();
}

// Returns a reference into the given state, which must outlive its use.
const Json& saved_array(const Json& state, const char* key) {
  auto it = state.is_object() ? state.find(key) : state.end();
  if (!state.is_object() || it == state.end() || !it->is_array())
    throw std::runtime_error(fmt::format("\"{}\" is not a list", key));
  return *it;
}

// Surrounding white space is cut before hashing, so a PEM with and without its final newline names
// the same session. For "\nabc\n" first is 1 and last is 3, so the 3 characters "abc" are hashed.
std::string pem_id(std::string_view pem) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = pem.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return hex_sha256("");
  auto last = pem.find_last_not_of(kSpace);
  return hex_sha256(pem.substr(first, last - first + 1));
}

// Reads only the first line after the PEM header. That is enough for an Ed25519 key: its 44 DER
// bytes are 60 base64 characters, which fit on one line. Input that does not decode or has the
// wrong length is a plain false, never an exception.
bool signature_valid(std::string_view pem, std::string_view text, std::string_view sig) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----\n";
  auto start = pem.find(kBegin);
  if (start == std::string_view::npos)
    return false;
  start += kBegin.size();
  auto end = pem.find('\n', start);
  if (end == std::string_view::npos)
    return false;
  auto der = common::base64_decode(pem.substr(start, end - start));
  auto signature = common::base64_decode(sig);
  if (!der || der->size() != 44 || !signature || signature->size() != 64)
    return false;
  std::array<std::uint8_t, 32> key;
  // The raw key is the last 32 of the 44 DER bytes; the 12 before it are the algorithm header.
  std::copy(der->end() - 32, der->end(), key.begin());
  std::array<std::uint8_t, 64> s;
  std::copy(signature->begin(), signature->end(), s.begin());
  return crypto::ed25519::verify(key, common::as_bytes(text), s).has_value();
}

// {"v":1,"kind":"chat"} gives "v,kind". Only top-level names count, and anything but an object
// gives an empty text, which matches no expected list.
std::string key_order(const Json& request) {
  std::string out;
  if (!request.is_object())
    return out;
  for (const auto& [k, v] : request.items())
    out += (out.empty() ? "" : ",") + k;
  return out;
}

// Replaces the whole session, kept replies included, so a request charged earlier can no longer be
// replayed. The books are only marked as changed; they reach the sink with the next flush.
void ChatServer::set_session(const std::string& public_key_pem,
                             std::uint64_t balance,
                             std::uint64_t counter) {
  std::lock_guard l(state_mutex_);
  sessions_[pem_id(public_key_pem)] = Session{public_key_pem, balance, counter, {}};
  books_changed();
}

// Each handler returns just the members of its body; answer() adds version, id and kind. Handlers
// run without mutex_ held, so those that touch sessions, uploads or the catalogue take
// state_mutex_ themselves. A test can replace any of them through on().
ChatServer::ChatServer() {
  handlers_["ping"] = [](const Json&) { return Json::object(); };
  catalogue_models_ = Json::array({Json{{"id", "test-model"},
                                        {"name", "Test model"},
                                        {"model", "test-model"},
                                        {"timeoutMs", 120000}}});
  handlers_["models"] = [this](const Json& r) {
    if (auto bad = wrong_keys(r, "v,kind,id,app"))
      return *bad;
    Json models, identities;
    {
      std::lock_guard l(state_mutex_);
      models = catalogue_models_;
      identities = catalogue_identities_;
    }
    return Json{{"models", std::move(models)},
                {"identities", std::move(identities)},
                {"update", Json{{"required", false}, {"minApp", "0.0.0"}, {"url", ""}}},
                {"testnet", true},
                {"faucetUrl", ""},
                {"card", Json{{"enabled", false}, {"minUsd", 5}, {"methods", Json::array()}}},
                {"serverVersion", "test"}};
  };
  handlers_["session.status"] = [this](const Json& r) {
    if (auto bad = wrong_keys(r, "v,kind,id,sessionId,sig,app"))
      return *bad;
    std::lock_guard l(state_mutex_);
    auto it = sessions_.find(text_of(r, "sessionId"));
    // An unknown session reads as zero and is not created by asking.
    if (it == sessions_.end())
      return Json{{"balance", 0}, {"counter", 0}};
    // A session only credited so far has no key to check against: its
    // figures are no secret.
    if (it->second.pem.empty())
      return Json{{"balance", it->second.balance}, {"counter", it->second.counter}};
    // The counter in this signature is always 0, over the body "status".
    std::string text = it->first + ":0:" + hex_sha256("status");
    if (!signature_valid(it->second.pem, text, text_of(r, "sig")))
      return check_failure("bad session signature");
    return Json{{"balance", it->second.balance}, {"counter", it->second.counter}};
  };
  handlers_["chat"] = [this](const Json& r) { return chat(r); };
  handlers_["invoice.create"] = [](const Json& r) {
    if (auto bad = invoice_request_refusal(r))
      return *bad;
    return invoice_reply(r);
  };
  // Every invoice counts as paid, whatever its id. The fixed 500000 KELVO equal what
  // invoice_reply() quotes for 5 dollars.
  handlers_["invoice.status"] = [](const Json& r) {
    if (auto bad = wrong_keys(r, "v,kind,id,invoiceId,app"))
      return *bad;
    return Json{{"status", "paid"},
                {"entitlement", Json{{"kelvo", 500000}}},
                {"watch", Json{{"connected", true}, {"mode", "electrum"}}}};
  };
  handlers_["invoice.cancel"] = [](const Json& r) {
    if (auto bad = wrong_keys(r, "v,kind,id,invoiceId,app"))
      return *bad;
    return Json{{"ok", true}};
  };
  handlers_["entitlement"] = [](const Json&) { return Json{{"entitlement", 0}}; };
  handlers_["redeem"] = [](const Json&) { return Json{{"balance", 0}}; };
  handlers_["upload.begin"] = [this](const Json&) {
    std::lock_guard l(state_mutex_);
    return Json{{"uploadId", "up-" + std::to_string(next_upload_++)}};
  };
  handlers_["upload.chunk"] = [this](const Json& r) {
    std::string upload = r.value("uploadId", "");
    std::uint64_t seq =
        r.contains("seq") && r["seq"].is_number_unsigned() ? r["seq"].get<std::uint64_t>() : 0;
    std::string data =
        r.contains("data") && r["data"].is_string() ? r["data"].get<std::string>() : "";
    std::lock_guard l(state_mutex_);
    auto& chunks = uploads_[upload];
    // Sizes are stored by sequence number, so a chunk sent twice replaces itself instead of adding
    // up: chunk 0 with 10 characters, sent twice, and chunk 1 with 4 give 14. The size is that of
    // the text as received, before any decoding. A missing "seq" counts as 0.
    chunks[seq] = data.size();
    std::uint64_t received = 0;
    for (const auto& [s, n] : chunks)
      received += n;
    return Json{{"received", received}};
  };
  handlers_["image.chunk"] = [this](const Json& r) {
    std::string ref = r.contains("ref") && r["ref"].is_string() ? r["ref"].get<std::string>() : "";
    std::lock_guard l(state_mutex_);
    auto it = staged_.find(ref);
    // The order matters: the number is read only after it is known to exist and to be unsigned,
    // and the bound is checked before it is used as an index below.
    if (it == staged_.end() || !r.contains("seq") || !r["seq"].is_number_unsigned() ||
        r["seq"].get<std::uint64_t>() >= it->second.size())
      return Json{{"kind", "error"}, {"error", "unknown image chunk"}};
    std::uint64_t seq = r["seq"].get<std::uint64_t>();
    return Json{{"seq", seq}, {"data", it->second[seq]}};
  };
}

// The client's key order for a chat request: the fixed head, the session
// members of a paid one, the optional members it carries, then the end.
static std::string chat_key_order(const Json& r, bool paid) {
  // The optional members are taken from the request itself, so leaving one out is fine, but those
  // present must come in this order. A paid request with only maxTokens has to read
  // "v,kind,id,model,messages,stream,sessionId,counter,sig,publicKey,maxTokens,chunkedImages,app".
  std::string want = "v,kind,id,model,messages,stream";
  if (paid)
    want += ",sessionId,counter,sig,publicKey";
  for (const char* k : {"maxTokens", "live", "thinkingBudget", "imageSize"})
    if (r.contains(k))
      want += std::string(",") + k;
  return want + ",chunkedImages,app";
}

// A paid request passes these steps in order: key order, session and its key, replay, signature,
// counter, balance, charge. The replay test has to come before the counter test, or a repeated
// request would be refused as stale. state_mutex_ is held from the first look at the session to
// the stored reply, so two requests cannot spend the same balance.
Json ChatServer::chat(const Json& r) {
  const bool paid = r.contains("sessionId");
  if (auto bad = wrong_keys(r, chat_key_order(r, paid)))
    return *bad;
  if (r.contains("live") && r["live"] != true)
    return check_failure("bad live flag");
  std::lock_guard l(state_mutex_);
  const std::string answer_text = "answer: " + last_user_text(r);
  // Also runs the usage callback, with state_mutex_ held.
  auto reply = [&](std::uint64_t price, std::uint64_t balance) {
    Json out{{"text", answer_text},
             {"usage", usage_ ? usage_(r, answer_text, price)
                              : Json{{"billing", Json{{"priceKelvo", price}}}}},
             {"images", chat_images_},
             {"balance", balance}};
    // Applied last, so an override wins over the text, usage, images or balance above. In a paid
    // chat it also ends up in the kept reply, and a replay shows it again.
    for (const auto& [k, v] : chat_overrides_.items())
      out[k] = v;
    return out;
  };
  // A request without a session is answered free of charge and leaves counters and balances alone.
  if (!paid)
    return reply(0, 0);
  const std::string session_id = text_of(r, "sessionId");
  const std::string pem = text_of(r, "publicKey");
  auto it = sessions_.find(session_id);
  // The second case is a session that credit_session() made before its key was known. The first
  // chat binds the key to it, and try_emplace() then returns the existing entry, so the credit is
  // kept.
  if (it == sessions_.end() || it->second.pem.empty()) {
    // A session is the key it is named after: a new one starts empty.
    if (pem_id(pem) != session_id)
      return check_failure("session id is not its key's id");
    it = sessions_.try_emplace(session_id).first;
    it->second.pem = pem;
    books_changed();
  }
  Session& session = it->second;
  // This compares the PEM text exactly, while pem_id() ignores surrounding white space. The same
  // key sent with another line ending therefore passes the id but fails here.
  if (pem != session.pem)
    return check_failure("bad session key");
  if (!r["counter"].is_number_unsigned())
    return check_failure("bad counter");
  const std::uint64_t counter = r["counter"].get<std::uint64_t>();
  // The charged request of this counter again (a lost reply): its reply.
  if (auto kept = session.replies.find(counter);
      kept != session.replies.end() && kept->second.sig == text_of(r, "sig")) {
    if (replays_refused_ > 0) {
      // Only the count goes down; the kept reply stays, so the same repeat succeeds once the
      // refusals are used up.
      --replays_refused_;
      return refusal(replay_refusal_);
    }
    return kept->second.reply;
  }
  // The client signs a hash of exactly this serialised body, so the member order and the explicit
  // null for a missing maxTokens are part of the format. Changing either makes every chat
  // signature fail.
  Json body = Json::object();
  body["model"] = r["model"];
  body["messages"] = r["messages"];
  body["maxTokens"] = r.contains("maxTokens") ? r["maxTokens"] : Json(nullptr);
  const std::string text = fmt::format("{}:{}:{}", session_id, counter, hex_sha256(body.dump()));
  if (!signature_valid(session.pem, text, text_of(r, "sig")))
    return check_failure("bad session signature");
  // The counter must rise but may skip: after 5, 7 is accepted and 5 is refused. The stored value
  // moves only when a chat is charged.
  if (counter <= session.counter)
    return check_failure("stale counter");
  const std::uint64_t price = pricing_ ? pricing_(r, answer_text) : chat_price_;
  if (starved_ > 0 || session.balance < price) {
    // Subtracts one only while rounds are left, so a refusal for lack of balance leaves the count
    // at 0. Neither refusal touches the counter, and the client may ask again with the same one
    // after a top-up.
    starved_ -= starved_ > 0;
    return refusal("not enough KELVO in this session");
  }
  // The check above guarantees balance >= price, so the unsigned subtraction cannot wrap. With a
  // balance of 100 and a price of 30 the reply, and every replay of it, says 70.
  session.balance -= price;
  session.counter = counter;
  ++charged_;
  books_changed();
  Json out = reply(price, session.balance);
  session.replies[counter] = KeptReply{text_of(r, "sig"), out};
  // Limits the kept replies to kKeptReplies. Repeating a request whose reply was dropped here ends
  // as a stale counter.
  while (session.replies.size() > kKeptReplies)
    session.replies.erase(session.replies.begin());
  return out;
}

void ChatServer::set_chat_price(std::uint64_t kelvo) {
  std::lock_guard l(state_mutex_);
  chat_price_ = kelvo;
}

// Affects only repeats of a charged request whose reply is still kept; new requests do not use up
// the count.
void ChatServer::refuse_replays(int count, std::string text) {
  std::lock_guard l(state_mutex_);
  replays_refused_ = count;
  replay_refusal_ = std::move(text);
}

// Counts only paid chats that got as far as the balance check, so one refused earlier for a bad
// signature uses up no round.
void ChatServer::starve_chat(int rounds) {
  std::lock_guard l(state_mutex_);
  starved_ = rounds;
}

void ChatServer::set_chat_images(Json images) {
  std::lock_guard l(state_mutex_);
  chat_images_ = std::move(images);
}

void ChatServer::set_chat_overrides(Json members) {
  std::lock_guard l(state_mutex_);
  chat_overrides_ = std::move(members);
}

// While a pricing function is set, the flat price of set_chat_price() is ignored; an empty
// function brings it back. It is called with state_mutex_ held.
void ChatServer::set_chat_pricing(Pricing pricing) {
  std::lock_guard l(state_mutex_);
  pricing_ = std::move(pricing);
}

void ChatServer::set_chat_usage(Usage usage) {
  std::lock_guard l(state_mutex_);
  usage_ = std::move(usage);
}

void ChatServer::set_catalogue(Json models, Json identities) {
  std::lock_guard l(state_mutex_);
  catalogue_models_ = std::move(models);
  catalogue_identities_ = std::move(identities);
}

void ChatServer::on_refusal(RefusalSink sink) {
  std::lock_guard l(mutex_);
  refusal_sink_ = std::move(sink);
}

// The sink is copied and then called without the lock, so it may call back into the server. A text
// reads: chat server: refused "chat": stale counter. An empty kind becomes "a request".
void ChatServer::report(const std::string& kind, const std::string& what) {
  RefusalSink sink;
  {
    std::lock_guard l(mutex_);
    sink = refusal_sink_;
  }
  if (sink)
    sink("chat server: refused " + (kind.empty() ? std::string("a request") : "\"" + kind + "\"") +
         ": " + what);
}

// Creates the session if it does not exist, still without a key. Until a first chat binds one,
// session.status gives its figures without a signature check.
void ChatServer::credit_session(const std::string& session_id, std::uint64_t kelvo) {
  std::lock_guard l(state_mutex_);
  sessions_[session_id].balance += kelvo;
  books_changed();
}

void ChatServer::set_session_balance(const std::string& session_id, std::uint64_t kelvo) {
  std::lock_guard l(state_mutex_);
  sessions_[session_id].balance = kelvo;
  books_changed();
}

// Looks up with find() so that asking about an unknown session gives 0 and does not create it.
std::uint64_t ChatServer::session_balance(const std::string& session_id) const {
  std::lock_guard l(state_mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.balance;
}

std::uint64_t ChatServer::session_counter(const std::string& session_id) const {
  std::lock_guard l(state_mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? 0 : it->second.counter;
}

// Counts charges, not requests: replays, refusals and free chats leave it as it is.
int ChatServer::chats_charged() const {
  std::lock_guard l(state_mutex_);
  return charged_;
}

std::vector<std::string> ChatServer::raw_requests() const {
  std::lock_guard l(mutex_);
  return raw_requests_;
}

// The request is lost before answer() sees it: it is recorded, but nothing is charged. A new call
// sets the count for that kind afresh.
void ChatServer::drop(const std::string& kind, int count) {
  std::lock_guard l(mutex_);
  drops_[kind] = count;
}

// The reply is lost after the request was handled, so a charge stands. The client's repeat with
// the same counter and signature then gets the kept reply.
void ChatServer::drop_after(const std::string& kind, int count) {
  std::lock_guard l(mutex_);
  drops_after_[kind] = count;
}

// The position in the list is the "seq" a client asks for, so 3 chunks are served as 0, 1 and 2.
void ChatServer::stage_image(const std::string& ref, std::vector<std::string> chunks) {
  std::lock_guard l(state_mutex_);
  staged_[ref] = std::move(chunks);
}

std::uint64_t ChatServer::uploaded_bytes(const std::string& upload_id) const {
  std::lock_guard l(state_mutex_);
  std::uint64_t total = 0;
  if (auto it = uploads_.find(upload_id); it != uploads_.end())
    for (const auto& [s, n] : it->second)
      total += n;
  return total;
}

void ChatServer::set_mode(ReplyMode mode) {
  std::lock_guard l(mutex_);
  mode_ = mode;
}

void ChatServer::set_late_by(runtime::Duration d) {
  std::lock_guard l(mutex_);
  late_by_ = d;
}

// Replaces a built-in handler of the same kind. A request already being answered goes on with the
// copy it took.
void ChatServer::on(const std::string& kind, Handler handler) {
  std::lock_guard l(mutex_);
  handlers_[kind] = std::move(handler);
}

void ChatServer::set_reply_rewrite(TextRewrite rewrite) {
  std::lock_guard l(mutex_);
  rewrite_ = std::move(rewrite);
}

// Takes precedence over the handler, which is then not run, and nothing is reported to the sink.
// Without a text the reply has kind "error" but no "error" member.
void ChatServer::refuse(const std::string& kind, std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  refused_[kind] = std::move(text);
}

std::vector<Json> ChatServer::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

// Builds the reply head, lets the handler supply the body and merges the two. An empty result
// means the books could not be kept, and handle() then sends nothing at all.
std::optional<Json> ChatServer::answer(const Json& request) {
  std::string kind = request.is_object() ? request.value("kind", "") : "";
  Json reply = Json::object();
  reply["v"] = 1;
  if (request.is_object() && request.contains("id"))
    reply["id"] = request["id"];
  Handler handler;
  {
    std::lock_guard l(mutex_);
    if (auto r = refused_.find(kind); r != refused_.end()) {
      reply["kind"] = "error";
      if (r->second)
        reply["error"] = *r->second;
      return reply;
    }
    // Copied so that it runs without mutex_, which the handler or a callback may need for other
    // calls on the server.
    if (auto h = handlers_.find(kind); h != handlers_.end())
      handler = h->second;
  }
  if (!handler) {
    reply["kind"] = "error";
    reply["error"] = "unknown request kind: " + kind;
    report(kind, reply["error"]);
    return reply;
  }
  reply["kind"] = kind;
  Json body;
  {
    // Held over both the handler and the flush, so with a sink set no other request can change the
    // books between a charge and its saving.
    auto books = hold_books();
    body = handler(request);
    if (!flush_books()) {
      // Rolled back: the reply that would have charged never leaves.
      report(kind, kBooksNotKept);
      return std::nullopt;
    }
  }
  if (body.is_object() && body.contains(kCheckMarker)) {
    // Taken off before the merge, so the client gets an ordinary error while the test's sink gets
    // the text.
    body.erase(kCheckMarker);
    report(kind, body.value("error", ""));
  }
  // The body is merged over the head, so an error body's "kind" replaces the request kind set
  // above.
  for (auto& [k, v] : body.items())
    reply[k] = v;
  return reply;
}

// Without a sink the returned lock owns nothing, and requests can be handled side by side. mutex_
// is released before books_mutex_ is taken. books_mutex_ is recursive because flush_books() takes
// it again inside answer() and with_books().
std::unique_lock<std::recursive_mutex> ChatServer::hold_books() {
  bool keeping = false;
  {
    std::lock_guard l(mutex_);
    keeping = static_cast<bool>(books_sink_);
  }
  return keeping ? std::unique_lock(books_mutex_)
                 : std::unique_lock(books_mutex_, std::defer_lock);
}

void ChatServer::keep_books(BooksSink sink) {
  std::lock_guard l(mutex_);
  books_sink_ = std::move(sink);
}

// Only sets a flag. The callers hold state_mutex_, which sessions_state() also takes, so the sink
// has to wait until flush_books() runs without it.
void ChatServer::books_changed() {
  books_changed_ = true;
}

bool ChatServer::flush_books() {
  auto books = hold_books();
  // Reads and clears the flag in one step, so several changes since the last flush lead to a
  // single sink call. Nothing changed, or no sink set, counts as success.
  if (!books_changed_.exchange(false))
    return true;
  BooksSink sink;
  {
    std::lock_guard l(mutex_);
    sink = books_sink_;
  }
  return !sink || sink();
}

// For changes made outside a request, such as credit_session(), which would otherwise wait for the
// next answer to be saved. If f throws, the flush is skipped and the flag stays set for a later
// one.
bool ChatServer::with_books(const std::function<void()>& f) {
  auto books = hold_books();
  f();
  return flush_books();
}

// The member names and types here are those restore_sessions() demands, so both must change
// together. Uploads, staged images and the catalogue are not part of it.
Json ChatServer::sessions_state() const {
  std::lock_guard l(state_mutex_);
  Json sessions = Json::array();
  for (const auto& [id, session] : sessions_) {
    Json replies = Json::array();
    for (const auto& [counter, kept] : session.replies)
      replies.push_back(Json{{"counter", counter}, {"sig", kept.sig}, {"reply", kept.reply}});
    sessions.push_back(Json{{"id", id},
                            {"publicKey", session.pem},
                            {"balance", session.balance},
                            {"counter", session.counter},
                            {"replies", std::move(replies)}});
  }
  return Json{{"sessions", std::move(sessions)}, {"chatsCharged", charged_}};
}

void ChatServer::restore_sessions(const Json& state) {
  // Everything is read into a local map first. A missing or mistyped member throws before the live
  // sessions are touched, so a failed restore leaves the server as it was.
  std::map<std::string, Session> sessions;
  for (const Json& s : saved_array(state, "sessions")) {
    Session session{saved_text(s, "publicKey"), saved_unsigned(s, "balance"),
                    saved_unsigned(s, "counter"), {}};
    for (const Json& r : saved_array(s, "replies")) {
      if (!r.contains("reply") || !r["reply"].is_object())
        throw std::runtime_error("\"reply\" is not an object");
      session.replies[saved_unsigned(r, "counter")] = KeptReply{saved_text(r, "sig"), r["reply"]};
    }
    sessions[saved_text(s, "id")] = std::move(session);
  }
  const auto charged = static_cast<int>(saved_unsigned(state, "chatsCharged"));
  std::lock_guard l(state_mutex_);
  // Replaces all sessions rather than merging. The books are not marked as changed, so a restore
  // alone does not call the sink.
  sessions_ = std::move(sessions);
  charged_ = charged;
}

std::vector<Delivery> ChatServer::handle(common::ByteSpan bytes) {
  {
    std::lock_guard l(mutex_);
    // Recorded before parsing, so raw_requests() also holds bytes that are not JSON, while
    // requests() holds only what could be parsed.
    raw_requests_.emplace_back(bytes.begin(), bytes.end());
  }
  Json request = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (request.is_discarded()) {
    report("", "bytes that are not JSON");
    return {};  // a real server drops what it cannot read
  }
  ReplyMode mode;
  runtime::Duration late_by;
  {
    std::lock_guard l(mutex_);
    requests_.push_back(request);
    // Mode and delay are fixed before the handler runs, so a change made while it runs applies to
    // the next request.
    mode = mode_;
    late_by = late_by_;
    std::string kind = request.is_object() ? request.value("kind", "") : "";
    if (auto d = drops_.find(kind); d != drops_.end() && d->second > 0) {
      --d->second;
      return {};
    }
  }
  std::optional<Json> answered = answer(request);
  if (!answered)
    return {};
  std::string reply_text = answered->dump();
  TextRewrite rewrite;
  {
    std::lock_guard l(mutex_);
    rewrite = rewrite_;
  }
  // Works on the serialised text, outside the lock, and may return something that is no longer
  // JSON. The kept reply of a chat is not affected.
  if (rewrite)
    reply_text = rewrite(std::move(reply_text));
  common::Bytes reply = to_bytes(reply_text);
  {
    // Checked only now, after answer() has done its work, which is what sets drop_after() apart
    // from drop().
    std::lock_guard l(mutex_);
    std::string kind = request.is_object() ? request.value("kind", "") : "";
    if (auto d = drops_after_.find(kind); d != drops_after_.end() && d->second > 0) {
      --d->second;
      return {};
    }
  }
  switch (mode) {
    case ReplyMode::kAnswer:
      return {Delivery{{}, {reply}}};
    case ReplyMode::kSilent:
      return {};
    case ReplyMode::kLate:
      return {Delivery{late_by, {reply}}};
    case ReplyMode::kDuplicate:
      // Both copies travel in one delivery, so the client meets the second after it has already
      // had its answer.
      return {Delivery{{}, {reply, reply}}};
    // The foreign message goes first and the true reply follows, so a client has to skip an id it
    // did not ask with. Id "7" becomes "stale-7"; an id that is not text becomes just "stale-". It
    // is built from the answer before the rewrite, which only the true reply carries.
    case ReplyMode::kStaleId: {
      Json stale = *answered;
      stale["id"] = "stale-" + (stale["id"].is_string() ? stale["id"].get<std::string>() : "");
      stale["stale"] = true;
      return {Delivery{{}, {to_bytes(stale.dump()), reply}}};
    }
    // The unreadable message comes before the true reply, so a client that gives up on the first
    // bad message never sees its answer.
    case ReplyMode::kNonJson:
      return {Delivery{{}, {to_bytes("{not json"), reply}}};
  }
  return {};
}

}  // namespace tolvenmark::testing
