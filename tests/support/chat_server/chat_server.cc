// The chat server double's answers per request kind.
#include "support/chat_server/chat_server.h"

namespace tolvenmark::testing {
namespace {

common::Bytes to_bytes(const std::string& s) {
  return common::Bytes(s.begin(), s.end());
}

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

}  // namespace

ChatServer::ChatServer() {
  handlers_["ping"] = [](const Json&) { return Json::object(); };
  handlers_["models"] = [](const Json&) {
    return Json{{"models", Json::array({Json{{"id", "test-model"},
                                             {"name", "Test model"},
                                             {"model", "test-model"},
                                             {"timeoutMs", 120000}}})},
                {"identities", Json::array()},
                {"update", Json{{"required", false}, {"minApp", "0.0.0"}, {"url", ""}}},
                {"testnet", true},
                {"faucetUrl", ""},
                {"card", Json{{"enabled", false}, {"minUsd", 5}, {"methods", Json::array()}}},
                {"serverVersion", "test"}};
  };
  handlers_["session.status"] = [](const Json&) { return Json{{"balance", 0}, {"counter", 0}}; };
  handlers_["chat"] = [](const Json& r) {
    return Json{{"text", "echo: " + last_user_text(r)},
                {"usage", Json{{"billing", Json{{"priceKelvo", 0}}}}},
                {"images", Json::array()},
                {"balance", 0}};
  };
  handlers_["invoice.create"] = [](const Json&) {
    return Json{{"invoice", "inv-1"}, {"status", "open"}, {"options", Json::array()}};
  };
  handlers_["invoice.status"] = [](const Json&) {
    return Json{{"status", "paid"}, {"entitlement", 0}, {"watch", false}};
  };
  handlers_["invoice.cancel"] = [](const Json&) { return Json{{"ok", true}}; };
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
    if (it == staged_.end() || !r.contains("seq") || !r["seq"].is_number_unsigned() ||
        r["seq"].get<std::uint64_t>() >= it->second.size())
      return Json{{"kind", "error"}, {"error", "unknown image chunk"}};
    std::uint64_t seq = r["seq"].get<std::uint64_t>();
    return Json{{"seq", seq}, {"data", it->second[seq]}};
  };
}

void ChatServer::drop(const std::string& kind, int count) {
  std::lock_guard l(mutex_);
  drops_[kind] = count;
}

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

void ChatServer::on(const std::string& kind, Handler handler) {
  std::lock_guard l(mutex_);
  handlers_[kind] = std::move(handler);
}

void ChatServer::refuse(const std::string& kind, std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  refused_[kind] = std::move(text);
}

std::vector<Json> ChatServer::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

Json ChatServer::answer(const Json& request) {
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
    if (auto h = handlers_.find(kind); h != handlers_.end())
      handler = h->second;
  }
  if (!handler) {
    reply["kind"] = "error";
    reply["error"] = "unknown request kind: " + kind;
    return reply;
  }
  reply["kind"] = kind;
  Json body = handler(request);
  for (auto& [k, v] : body.items())
    reply[k] = v;
  return reply;
}

std::vector<Delivery> ChatServer::handle(common::ByteSpan bytes) {
  Json request = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (request.is_discarded())
    return {};  // a real server drops what it cannot read
  ReplyMode mode;
  runtime::Duration late_by;
  {
    std::lock_guard l(mutex_);
    requests_.push_back(request);
    mode = mode_;
    late_by = late_by_;
    std::string kind = request.is_object() ? request.value("kind", "") : "";
    if (auto d = drops_.find(kind); d != drops_.end() && d->second > 0) {
      --d->second;
      return {};
    }
  }
  common::Bytes reply = to_bytes(answer(request).dump());
  switch (mode) {
    case ReplyMode::kAnswer:
      return {Delivery{{}, {reply}}};
    case ReplyMode::kSilent:
      return {};
    case ReplyMode::kLate:
      return {Delivery{late_by, {reply}}};
    case ReplyMode::kDuplicate:
      return {Delivery{{}, {reply, reply}}};
    case ReplyMode::kStaleId: {
      Json stale = answer(request);
      stale["id"] = "stale-" + (stale["id"].is_string() ? stale["id"].get<std::string>() : "");
      stale["stale"] = true;
      return {Delivery{{}, {to_bytes(stale.dump()), reply}}};
    }
    case ReplyMode::kNonJson:
      return {Delivery{{}, {to_bytes("{not json"), reply}}};
  }
  return {};
}

}  // namespace tolvenmark::testing
