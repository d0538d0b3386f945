// A chat server double: one JSON reply per JSON request, carrying the
// request's "id", with the members the client reads for each kind, and
// modes for the ways a real server (or the network) misbehaves.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
  // Refuses one kind: {"kind": "error", "error": text}; none leaves "error" out.
  void refuse(const std::string& kind, std::optional<std::string> text);

  // Every request that parsed, in arrival order.
  std::vector<Json> requests() const;

  // The reply object for a request, as kAnswer would send it.
  Json answer(const Json& request);

 private:
  mutable std::mutex mutex_;
  ReplyMode mode_ = ReplyMode::kAnswer;
  runtime::Duration late_by_ = std::chrono::seconds(5);
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::optional<std::string>> refused_;
  std::vector<Json> requests_;
};

}  // namespace tolvenmark::testing
