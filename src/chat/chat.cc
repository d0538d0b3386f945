// The chat command.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "chat/chat.h"

#include <fmt/format.h>

#include <utility>

#include "account/account.h"
#include "chat/price_check.h"
#include "chat/session_status.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/rand_hex.h"
#include "credit/purse.h"
#include "credit/redeem.h"
#include "credit/trust.h"
#include "crypto/sha2.h"
#include "documents/staged_images.h"
#include "transport/transport.h"
#include "wallet/wallet.h"

namespace tolvenmark::chat {
namespace {

namespace asio = boost::asio;
using Answer = std::expected<Json, std::string>;

Json body_of(const ChatArgs& args, Json messages) {
  Json body = Json::object();
  body["model"] = args.model;
  body["messages"] = std::move(messages);
  body["maxTokens"] = args.max_tokens ? Json(*args.max_tokens) : Json(nullptr);
  return body;
}

std::expected<std::string, std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("the chat request cannot be written: ") + e.what());
  }
}

// The members after "stream" that both kinds of request share, in order.
void add_options(Json& r, const ChatArgs& args) {
  if (args.max_tokens)
    r["maxTokens"] = *args.max_tokens;
  if (args.live)
    r["live"] = true;
  if (args.thinking_budget)
    r["thinkingBudget"] = *args.thinking_budget;
  if (args.image_size)
    r["imageSize"] = *args.image_size;
  r["chunkedImages"] = true;
}

Json request_head(const ChatArgs& args, std::string id) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "chat";
  r["id"] = std::move(id);
  r["model"] = args.model;
  r["messages"] = args.messages;
  r["stream"] = false;
  return r;
}

Json member_or_null(const Json& reply, const char* key) {
  if (!reply.is_object())
    return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? Json(nullptr) : *it;
}

// "error" of an error reply, else "server error".
std::string error_text(const Json& reply) {
  auto it = reply.find("error");
  if (it != reply.end() && it->is_string())
    return it->get<std::string>();
  return std::string(kServerError);
}

bool is_error_reply(const Json& reply) {
  if (!reply.is_object())
    return false;
  auto kind = reply.find("kind");
  return kind != reply.end() && kind->is_string() && kind->get_ref<const std::string&>() == "error";
}

documents::StagedDownload to_documents(transport::StagedDownload s) {
  return documents::StagedDownload{std::move(s.key), std::move(s.reply), std::move(s.chunk_cache)};
}

void emit_null(const documents::EmitEvent& emit, std::string_view event) {
  if (emit)
    (void)emit(event, Json(nullptr));
}

// The round trip calls it once per send, after the client took the message.
transport::OnSent sent_callback(const documents::EmitEvent& emit) {
  return [emit] { emit_null(emit, "chat-sent"); };
}

// The kept requests' file work runs off the loop; the store tells a
// failure on standard error itself.
asio::awaitable<std::expected<void, std::string>> keep_on_disk(const credit::Host& host,
                                                               std::filesystem::path dir,
                                                               KeptTurn entry) {
  auto work = [dir = std::move(dir), entry = std::move(entry)]() mutable {
    return keep_request(dir, std::move(entry));
  };
  co_return co_await credit::off_loop(host, std::move(work));
}

asio::awaitable<void> let_go_on_disk(const credit::Host& host,
                                     std::filesystem::path dir,
                                     std::string key) {
  auto work = [dir = std::move(dir), key = std::move(key)] { return let_go_request(dir, key); };
  (void)co_await credit::off_loop(host, std::move(work));
}

asio::awaitable<void> bound_on_disk(const credit::Host& host,
                                    std::filesystem::path dir,
                                    std::string session,
                                    std::uint64_t counter) {
  auto work = [dir = std::move(dir), session = std::move(session), counter] {
    return bound_requests(dir, session, counter);
  };
  (void)co_await credit::off_loop(host, std::move(work));
}

// The arguments a kept request was made of: the model and messages a
// Retry asks, for the price check and for chat_kept.
ChatArgs args_of(const Json& request) {
  ChatArgs a;
  if (auto model = request.find("model"); model != request.end() && model->is_string())
    a.model = model->get<std::string>();
  if (auto messages = request.find("messages"); messages != request.end())
    a.messages = *messages;
  auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = request.find(name);
    if (it == request.end() || !it->is_number_unsigned())
      return std::nullopt;
    return it->get<std::uint64_t>();
  };
  a.max_tokens = number("maxTokens");
  a.thinking_budget = number("thinkingBudget");
  if (auto live = request.find("live"); live != request.end() && live->is_boolean())
    a.live = live->get<bool>();
  if (auto size = request.find("imageSize"); size != request.end() && size->is_string())
    a.image_size = size->get<std::string>();
  a.retry = true;
  return a;
}

asio::awaitable<bool> holds_purse_now(const credit::Host& host,
                                      std::filesystem::path dir,
                                      std::string server) {
  auto work = [dir = std::move(dir), server = std::move(server)] {
    const wallet::Wallet w = wallet::load(dir);
    return credit::holds_purse_for(w, server) || credit::holds_pending_redeem(w);
  };
  bool held = co_await credit::off_loop(host, std::move(work));
  co_return held;
}

// A retried turn whose pictures were left staged finishes that download
// instead of asking again; none staged under `key`: nullopt.
asio::awaitable<std::optional<documents::Reply>> resume_staged(const ChatContext& cx,
                                                               const std::string& key,
                                                               const std::string& server) {
  auto staged = co_await cx.transport.take_staged_download(key);
  if (!staged)
    co_return std::nullopt;
  co_return co_await documents::finish_staged_download(to_documents(std::move(*staged)), cx.emit,
                                                       cx.link, server);
}

asio::awaitable<Answer> free_turn(const ChatContext& cx,
                                  const ChatArgs& args,
                                  const std::string& server,
                                  std::uint64_t deadline_ms) {
  auto key = turn_key(args, kFreeKey);
  if (!key)
    co_return std::unexpected(std::move(key.error()));
  if (args.retry) {
    if (auto done = co_await resume_staged(cx, *key, server)) {
      if (!*done)
        co_return std::unexpected(std::move(done->error()));
      co_return free_chat_answer(**done);
    }
  }
  Json request = free_chat_request(args, common::rand_hex(16));
  std::string to = server;
  transport::OnSent on_sent = sent_callback(cx.emit);
  transport::Reply reply = co_await cx.transport.round_trip_notify(
      std::move(to), std::move(request), deadline_ms, kChatSurbs, std::move(on_sent));
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  documents::Reply completed =
      co_await documents::fetch_staged_images(std::move(*reply), cx.emit, cx.link, server, *key);
  if (!completed)
    co_return std::unexpected(std::move(completed.error()));
  co_return free_chat_answer(*completed);
}

// A new signed request for `args`: the session's counter plus one, after a
// redemption when the session is empty.
asio::awaitable<std::expected<Json, std::string>> new_paid_request(
    const ChatContext& cx,
    const ChatArgs& args,
    const std::filesystem::path& dir,
    const credit::WalletServer& ws,
    const account::SessionKeys& keys) {
  const std::string& server = ws.server;
  auto status = co_await session_status(cx.transport, server, keys);
  if (!status)
    co_return std::unexpected(std::move(status.error()));
  std::uint64_t counter = status->counter;
  co_await bound_on_disk(cx.host, dir, keys.session_id, counter);
  if (status->balance == 0) {
    if (credit::is_flagged(server))
      co_return std::unexpected(std::string(kFlaggedNoRedeem));
    // A redemption interrupted earlier holds credit too: it is re-sent
    // before anything new is spent.
    if (!credit::holds_purse_for(ws.wallet, server) && !credit::holds_pending_redeem(ws.wallet))
      co_return std::unexpected(std::string(kNoCredit));
    auto redeemed = co_await credit::redeem_coconut(cx.host, cx.transport, server, kRedeemTickets);
    if (!redeemed)
      co_return std::unexpected(std::move(redeemed.error()));
    auto again = co_await session_status(cx.transport, server, keys);
    if (!again)
      co_return std::unexpected(std::move(again.error()));
    counter = again->counter;  // sent even when the balance is still 0
    co_await bound_on_disk(cx.host, dir, keys.session_id, counter);
  }
  counter += 1;
  auto body = signed_body(args);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  std::string sig = keys.sign(counter, *body);
  co_return paid_chat_request(args, common::rand_hex(16), keys, counter, std::move(sig));
}

// A reply the server kept (a replay, a resumed download) tells the balance
// of its own time, before any later turn or redemption: the session's figure
// now is asked.
asio::awaitable<void> balance_now(const ChatContext& cx,
                                  const std::string& server,
                                  const account::SessionKeys& keys,
                                  Json& reply) {
  auto status = co_await session_status(cx.transport, server, keys);
  if (status && reply.is_object())
    reply["balance"] = status->balance;
}

// A picture download that can resume is staged again; one that cannot would
// make every Retry replay the request and fail the same way, so the request
// is let go and the page offers to ask again.
asio::awaitable<std::string> picture_failure(const ChatContext& cx,
                                             const std::filesystem::path& dir,
                                             const std::string& key,
                                             std::string text) {
  if (auto staged = co_await cx.transport.take_staged_download(key)) {
    co_await cx.transport.set_staged_download(std::move(*staged));
    co_return text;
  }
  co_await let_go_on_disk(cx.host, dir, key);
  co_return fmt::format("{}{}", text, kPicturesGone);
}

asio::awaitable<Answer> paid_turn(const ChatContext& cx,
                                  const ChatArgs& given,
                                  const std::filesystem::path& dir,
                                  const credit::WalletServer& ws,
                                  std::uint64_t deadline_ms) {
  const std::string& server = ws.server;
  if (!ws.wallet.mnemonic)
    co_return std::unexpected(std::string(kNoAccount));
  auto derive = [phrase = *ws.wallet.mnemonic, index = ws.wallet.session_index] {
    return account::derive_session_keys(phrase.view(), index);
  };
  auto derived = co_await credit::off_loop(cx.host, std::move(derive));
  if (!derived)
    co_return std::unexpected(derived.error().message());
  const account::SessionKeys& keys = *derived;
  auto given_key = turn_key(given, keys.session_id);
  if (!given_key)
    co_return std::unexpected(std::move(given_key.error()));

  // A Retry asks what was kept for its question, byte for byte: its model
  // and everything else its key covers, whatever the page sends now.
  ChatArgs args = given;
  std::string key = *given_key;
  std::optional<Json> request;
  bool on_disk = false;
  const std::string turn = given.turn.value_or(std::string());
  if (given.retry) {
    auto find = [d = dir, turn, session = keys.session_id, key] {
      return find_request(d, turn, session, key);
    };
    std::optional<KeptTurn> kept = co_await credit::off_loop(cx.host, std::move(find));
    on_disk = kept.has_value();
    // The file could not be read: this process's own copy, kept anew.
    auto slot = co_await cx.transport.pending_chat();
    if (!kept && slot && slot->first == key)
      kept.emplace(KeptTurn{slot->first, turn, std::move(slot->second)});
    if (kept) {
      args = args_of(kept->request);
      key = std::move(kept->key);
      request = std::move(kept->request);
    }
  }

  if (given.retry) {
    if (auto done = co_await resume_staged(cx, key, server)) {
      if (!*done)
        co_return std::unexpected(co_await picture_failure(cx, dir, key, std::move(done->error())));
      if (turn.empty())
        co_await let_go_on_disk(cx.host, dir, key);
      Json answered = std::move(**done);
      co_await balance_now(cx, server, keys, answered);
      const std::uint64_t held = co_await credit::held_credit(cx.host);
      co_return paid_chat_reply(answered, nullptr, held);
    }
  }

  const bool replay = request.has_value();
  std::uint32_t rounds = 0;
  Json reply;
  for (;;) {
    if (!request) {
      auto built = co_await new_paid_request(cx, args, dir, ws, keys);
      if (!built)
        co_return std::unexpected(std::move(built.error()));
      request = std::move(*built);
      if (credit::stopped_at(cx.host, "chat request built"))
        co_return std::unexpected(std::string(credit::kStopped));
    }
    if (!on_disk) {
      // On disk, synced, before it leaves: a request the server may charge
      // is one a Retry after any ending can replay. One that cannot be kept
      // is not sent. Named, not a temporary inside co_await (GCC 12 frees
      // such twice).
      KeptTurn entry{key, turn, *request};
      auto kept = co_await keep_on_disk(cx.host, dir, std::move(entry));
      if (!kept)
        co_return std::unexpected(fmt::format("{}{}", kNotKept, kept.error()));
      if (credit::stopped_at(cx.host, "chat request kept"))
        co_return std::unexpected(std::string(credit::kStopped));
      on_disk = true;
    }
    co_await cx.transport.set_pending_chat(key, *request);
    std::string to = server;
    Json copy = *request;
    transport::OnSent on_sent = sent_callback(cx.emit);
    transport::Reply sent = co_await cx.transport.round_trip_raw_notify(
        std::move(to), std::move(copy), deadline_ms, kChatSurbs, std::move(on_sent));
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));  // kept for Retry
    if (!is_error_reply(*sent)) {
      reply = std::move(*sent);
      co_await cx.transport.clear_pending_chat(key);
      break;
    }
    std::string text = error_text(*sent);
    bool redeem = text.find(kNotEnoughKelvo) != std::string::npos && rounds < kMaxRedeemRounds &&
                  !credit::is_flagged(server);
    if (redeem) {
      std::filesystem::path at = dir;
      std::string to = server;
      redeem = co_await holds_purse_now(cx.host, std::move(at), std::move(to));
    }
    if (!redeem) {
      // Whatever the server meant (a used counter, a reply it no longer
      // keeps, a rate limit, the first copy still at work), a refused
      // request is never bought anew here: only the user's knowing press
      // asks again.
      co_await cx.transport.clear_pending_chat(key);
      co_await let_go_on_disk(cx.host, dir, key);
      co_return std::unexpected(std::move(text));
    }
    emit_null(cx.emit, "chat-redeeming");
    auto redeemed = co_await credit::redeem_coconut(cx.host, cx.transport, server, kRedeemTickets);
    if (!redeemed)
      co_return std::unexpected(std::move(redeemed.error()));  // the request stays kept
    ++rounds;
  }

  // Kept on disk until the pictures are in: the server's kept reply, asked
  // again by the same request, stages them anew after a restart.
  documents::Reply completed =
      co_await documents::fetch_staged_images(std::move(reply), cx.emit, cx.link, server, key);
  if (!completed)
    co_return std::unexpected(co_await picture_failure(cx, dir, key, std::move(completed.error())));
  // A named question's request stays kept until the page has stored its
  // answer (`chat_stored`): a process ended before that leaves a Retry
  // that replays, not one that buys again.
  if (turn.empty())
    co_await let_go_on_disk(cx.host, dir, key);
  if (auto counter = request->find("counter");
      !replay && counter != request->end() && counter->is_number_unsigned())
    co_await bound_on_disk(cx.host, dir, keys.session_id, counter->get<std::uint64_t>());
  Json answered = std::move(*completed);
  if (replay)
    co_await balance_now(cx, server, keys, answered);
  Json warning = price_check(answered, args.model, args.messages, server);
  const std::uint64_t held = co_await credit::held_credit(cx.host);
  co_return paid_chat_reply(answered, std::move(warning), held);
}

}  // namespace

std::expected<std::string, std::string> signed_body(const ChatArgs& args) {
  return compact(body_of(args, args.messages));
}

std::expected<std::string, std::string> turn_key(const ChatArgs& args, std::string_view session) {
  Json messages = args.messages;
  if (messages.is_array()) {
    for (Json& m : messages)
      if (m.is_object())
        m.erase("attachments");
  }
  auto body = compact(body_of(args, std::move(messages)));
  if (!body)
    return std::unexpected(std::move(body.error()));
  std::string key(session);
  key += ':';
  key += common::hex_encode(crypto::sha256(common::as_bytes(*body)));
  return key;
}

std::uint64_t chat_deadline_ms(const std::optional<Json>& models, std::string_view model) {
  if (!models || !models->is_array())
    return kChatDeadlineMs;
  for (const Json& entry : *models) {
    if (!entry.is_object())
      continue;
    auto name = entry.find("model");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != model)
      continue;
    auto timeout = entry.find("timeoutMs");
    if (timeout == entry.end() || !documents::is_unsigned_integer(*timeout))
      return kChatDeadlineMs;
    const std::uint64_t ms = timeout->get<std::uint64_t>();
    if (ms <= kChatDeadlineMs)
      return kChatDeadlineMs;
    return ms < kLongestChatDeadlineMs ? ms : kLongestChatDeadlineMs;
  }
  return kChatDeadlineMs;
}

Json free_chat_request(const ChatArgs& args, std::string id) {
  Json r = request_head(args, std::move(id));
  add_options(r, args);
  return r;
}

Json paid_chat_request(const ChatArgs& args,
                       std::string id,
                       const account::SessionKeys& keys,
                       std::uint64_t counter,
                       std::string sig) {
  Json r = request_head(args, std::move(id));
  r["sessionId"] = keys.session_id;
  r["counter"] = counter;
  r["sig"] = std::move(sig);
  r["publicKey"] = keys.public_key_pem;
  add_options(r, args);
  return r;
}

Json free_chat_answer(const Json& reply) {
  Json out = Json::object();
  out["text"] = member_or_null(reply, "text");
  out["usage"] = member_or_null(reply, "usage");
  out["images"] = member_or_null(reply, "images");
  return out;
}

asio::awaitable<std::expected<Json, std::string>> chat(ChatContext cx, ChatArgs args) {
  // A collect or a resumed payment can hold the lock for a reply deadline:
  // the page says so rather than showing a turn that does nothing.
  std::optional<transport::OpGuard> op = cx.transport.try_begin_op();
  if (!op) {
    emit_null(cx.emit, "chat-waiting");
    transport::OpGuard waited = co_await cx.transport.begin_op();
    op.emplace(std::move(waited));
  }
  if (!cx.transport.connected())
    emit_null(cx.emit, "chat-route");
  std::optional<Json> models = co_await cx.transport.cached_models();
  const std::uint64_t deadline_ms = chat_deadline_ms(models, args.model);
  auto dir = cx.host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  credit::WalletServer ws = co_await credit::load_wallet_server(cx.host, *dir);
  if (args.free) {
    Answer a = co_await free_turn(cx, args, ws.server, deadline_ms);
    co_return a;
  }
  Answer a = co_await paid_turn(cx, args, *dir, ws, deadline_ms);
  co_return a;
}

asio::awaitable<std::expected<Json, std::string>> kept_turn(const credit::Host& host,
                                                            std::string turn) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  auto look = [d = *dir, turn = std::move(turn)]() -> std::expected<Json, std::string> {
    const wallet::Wallet w = wallet::load(d);
    if (!w.mnemonic || turn.empty())
      return Json(nullptr);
    auto keys = account::derive_session_keys(w.mnemonic->view(), w.session_index);
    if (!keys)
      return std::unexpected(keys.error().message());
    // Promised only while the server is known to keep its reply.
    auto kept = find_request(d, turn, keys->session_id, std::string());
    if (!kept || !promised(*kept))
      return Json(nullptr);
    return Json{{"model", args_of(kept->request).model}};
  };
  co_return co_await credit::off_loop(host, std::move(look));
}

asio::awaitable<void> let_go_questions(const credit::Host& host,
                                       transport::Transport& transport,
                                       std::vector<std::string> turns) {
  auto dir = host.data_dir();
  if (!dir || turns.empty())
    co_return;
  auto work = [d = *dir, turns = std::move(turns)] { return let_go_turns(d, turns); };
  auto gone = co_await credit::off_loop(host, std::move(work));
  if (!gone)
    co_return;
  for (const std::string& key : *gone) {
    (void)co_await transport.take_staged_download(key);
    co_await transport.clear_pending_chat(key);
  }
}

}  // namespace tolvenmark::chat
