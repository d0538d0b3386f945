// A chat server double: one JSON reply per JSON request, carrying the
// request's "id", with the members the client reads for each kind, and
// modes for the ways a real server (or the network) misbehaves. The default
// handlers of "models", "session.status" and the invoice kinds refuse a
// request whose keys are not in the client's order or whose signature does
// not verify, as a strict server would.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "runtime/clock.h"

namespace tolvenmark::testing {

using Json = nlohmann::ordered_json;

enum class ReplyMode {
  kAnswer,     // one reply at once
  kSilent,     // no reply at all
  kLate,       // one reply after late_by()
  kDuplicate,  // the reply twice in one batch
  kStaleId,    // a reply with a foreign "id", then the reply, in one batch
  kNonJson,    // bytes that are not JSON, then the reply, in one batch
};

// Messages that reach the client together, `delay` after the request.
struct Delivery {
  runtime::Duration delay{};
  std::vector<common::Bytes> batch;
};

class ChatServer {
 public:
  // The kind's own reply members; "kind" and "id" are added around them.
  using Handler = std::function<Json(const Json& request)>;

  ChatServer();

  // What the server sends back for one request's bytes.
  std::vector<Delivery> handle(common::ByteSpan request);

  void set_mode(ReplyMode mode);
  void set_late_by(runtime::Duration d);
  // Replaces the answer for one kind.
  void on(const std::string& kind, Handler handler);
  // Edits the text of every later reply before it is sent (none: as written),
  // for replies no Json value can hold, such as a key given twice.
  using TextRewrite = std::function<std::string(std::string reply)>;
  void set_reply_rewrite(TextRewrite rewrite);
  // Refuses one kind: {"kind": "error", "error": text}; none leaves "error" out.
  void refuse(const std::string& kind, std::optional<std::string> text);

  // The next `count` requests of `kind` get no reply (they are still
  // recorded), as when the network loses them.
  void drop(const std::string& kind, int count);
  // The next `count` requests of `kind` are handled (a redeem credits the
  // session) but their replies are lost on the way back.
  void drop_after(const std::string& kind, int count);
  // Serves "image.chunk" for `ref`: {"seq", "data"}; an unknown ref or seq
  // is refused with "unknown image chunk".
  void stage_image(const std::string& ref, std::vector<std::string> chunks);
  // Bytes of "data" received per upload id, each "seq" counted once.
  std::uint64_t uploaded_bytes(const std::string& upload_id) const;

  // The "models" and "identities" of later model-list replies.
  void set_catalogue(Json models, Json identities);

  // Told of every request refused for failing a check (bytes that are not
  // JSON, keys out of order, a signature that does not verify), with what
  // was refused; an answer such as "not enough KELVO" is no refusal.
  using RefusalSink = std::function<void(std::string what)>;
  void on_refusal(RefusalSink sink);
  // Tells the sink of one refusal of a request of `kind` (empty: unknown).
  void report(const std::string& kind, const std::string& what);

  // A session the server knows: its status requests must carry a valid
  // session signature and are answered with these figures. The session id
  // is the hex SHA-256 of the PEM text without its surrounding white space.
  void set_session(const std::string& public_key_pem, std::uint64_t balance, std::uint64_t counter);

  // Every request that parsed, in arrival order.
  std::vector<Json> requests() const;
  // Every request's bytes exactly as they arrived, parsed or not.
  std::vector<std::string> raw_requests() const;

  // --- "chat": a free request (no "sessionId") is answered at no charge; a
  // paid one must come from a known session, name its own key, carry a
  // counter above the session's and a session signature over the body the
  // server rebuilds from "model", "messages" and "maxTokens". The replies of
  // a session's latest charged counters are kept: its request sent again
  // (same counter and signature) gets that reply back without a second
  // charge; another request on a used counter is stale.
  // KELVO charged per paid reply, stated at "/usage/billing/priceKelvo".
  void set_chat_price(std::uint64_t kelvo);
  // The charge of each paid reply from the request and the reply's text,
  // in place of the fixed price; none goes back to it.
  using Pricing = std::function<std::uint64_t(const Json& request, const std::string& text)>;
  void set_chat_pricing(Pricing pricing);
  // The "usage" of later chat replies from the request, the reply's text and
  // its charge (0 for a free one); none: {"billing": {"priceKelvo": charge}}.
  using Usage =
      std::function<Json(const Json& request, const std::string& text, std::uint64_t charge)>;
  void set_chat_usage(Usage usage);
  // The next `rounds` paid requests that would be charged are answered "not
  // enough KELVO" instead.
  void starve_chat(int rounds);
  // The next `count` charged requests sent again are refused with `text` in
  // place of their kept reply (a busy or rate-limited server); nothing is
  // charged and the reply stays kept.
  void refuse_replays(int count, std::string text);
  // The "images" member of later chat replies (serve their chunks with
  // stage_image).
  void set_chat_images(Json images);
  // Members written over the later chat replies (a charged one still counts).
  void set_chat_overrides(Json members);
  // Adds credit to a session, as a credited redemption does. A session
  // first seen here has no key yet: its first paid request names it, and
  // only a key whose id is the session id is taken.
  void credit_session(const std::string& session_id, std::uint64_t kelvo);
  // Sets a session's balance, keeping its key, counter and kept replies.
  void set_session_balance(const std::string& session_id, std::uint64_t kelvo);
  std::uint64_t session_balance(const std::string& session_id) const;
  std::uint64_t session_counter(const std::string& session_id) const;
  // Paid requests charged so far.
  int chats_charged() const;

  // The reply object for a request, as kAnswer would send it; none when the
  // books it changed could not be kept (see keep_books).
  std::optional<Json> answer(const Json& request);

  // --- Books that outlive the process: what a real server keeps of the money
  // it handled. Once a sink is given, requests (and invoice payments, through
  // with_books) run one at a time with the books held, and a request that
  // changed them hands them to the sink once, before its reply leaves, so the
  // sink always sees whole changes. Without a sink nothing is held. The sink
  // answers whether the books are on disk; when they are not, it has put
  // them back as last kept, the request gets no reply at all (as from a
  // server that went down before it recorded anything: the client keeps its
  // request to send again, where an error reply would make it drop a
  // redemption's tickets) and kBooksNotKept is reported as a refusal.
  using BooksSink = std::function<bool()>;
  static constexpr const char* kBooksNotKept =
      "the server could not keep its books — nothing was charged; try again";
  void keep_books(BooksSink sink);
  // Marks the books changed; the payment side and the invoices call it too.
  void books_changed();
  // Runs `f` with the books held, then hands a change to the sink.
  bool with_books(const std::function<void()>& f);
  // Hands a change made outside a request (a test's credit_session) to the
  // sink now; false when the sink could not keep it.
  bool flush_books();
  // The sessions with their kept replies, and the paid requests charged.
  Json sessions_state() const;
  // Takes them back from sessions_state(); throws std::runtime_error on any
  // other form, changing nothing.
  void restore_sessions(const Json& state);

 private:
  mutable std::mutex mutex_;
  RefusalSink refusal_sink_;
  Json catalogue_models_;
  Json catalogue_identities_ = Json::array();
  ReplyMode mode_ = ReplyMode::kAnswer;
  runtime::Duration late_by_ = std::chrono::seconds(5);
  std::map<std::string, Handler> handlers_;
  TextRewrite rewrite_;
  std::map<std::string, std::optional<std::string>> refused_;
  std::vector<Json> requests_;
  std::vector<std::string> raw_requests_;
  std::recursive_mutex books_mutex_;
  BooksSink books_sink_;  // under mutex_
  std::atomic<bool> books_changed_{false};
  std::unique_lock<std::recursive_mutex> hold_books();
  std::map<std::string, int> drops_;
  std::map<std::string, int> drops_after_;
  // Upload and staging state, behind its own lock: handlers run unlocked.
  mutable std::mutex state_mutex_;
  int next_upload_ = 1;
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> uploads_;
  std::map<std::string, std::vector<std::string>> staged_;
  struct KeptReply {
    std::string sig;
    Json reply;
  };
  struct Session {
    std::string pem;
    std::uint64_t balance = 0;
    std::uint64_t counter = 0;
    // The reply of each charged request by its counter; the latest are kept.
    std::map<std::uint64_t, KeptReply> replies;
  };
  static constexpr std::size_t kKeptReplies = 16;
  std::map<std::string, Session> sessions_;
  Json chat(const Json& request);
  std::uint64_t chat_price_ = 10;
  Pricing pricing_;
  Usage usage_;
  int starved_ = 0;
  int replays_refused_ = 0;
  std::string replay_refusal_;
  Json chat_images_ = Json::array();
  Json chat_overrides_ = Json::object();
  int charged_ = 0;
};

// The session or account id of an Ed25519 SPKI PEM text.
std::string pem_id(std::string_view pem);
// Whether `sig` (base64) is the PEM key's Ed25519 signature of `text`.
bool signature_valid(std::string_view pem, std::string_view text, std::string_view sig);
// The request's keys in order, joined by ",".
std::string key_order(const Json& request);
// The error reply members for a request that failed a check: the server
// reports it as a refusal (see ChatServer::on_refusal) before answering.
Json check_failure(std::string text);
// None when an "invoice.create" request has the client's key order and a
// valid account signature, else its refusal.
std::optional<Json> invoice_request_refusal(const Json& request);
// Readers of saved books: the member `key` of `state` as an unsigned number
// or a text; throw std::runtime_error naming the key when it is missing or of
// another type.
std::uint64_t saved_unsigned(const Json& state, const char* key);
std::string saved_text(const Json& state, const char* key);
// The member `key` as an array, or the same error.
const Json& saved_array(const Json& state, const char* key);

}  // namespace tolvenmark::testing
