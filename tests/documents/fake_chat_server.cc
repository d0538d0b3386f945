/*
 * Answers the documents code's upload and picture requests from memory and records what was asked,
 * so that tests can check both sides. Single requests come in through round_trip and batches
 * through collect_replies; both take normal replies from answer, but only the batch form lets the
 * script pick an Act for each request. The records grow with each call and are not cleared here,
 * so a test that reuses the object for a second step has to clear them. begin_op keeps the count
 * of held locks, which collect_replies copies into the Exchange it records.
 */
#include <gtest/gtest.h>

#include "fake_chat_server.h"

namespace tolvenmark::documents::fakes {

namespace asio = boost::asio;

namespace {

// Sets both marks of a failure: round_trip looks for the kind "error", collect_replies for a
// string "error", so one reply fails on either path.
Json error_reply(const Json& request, std::string_view text) {
  Json r = Json::object();
  r["id"] = request["id"];
  r["kind"] = "error";
  r["error"] = text;
  return r;
}

}  // namespace

std::size_t FakeChatServer::chunk_requests() const {
  std::size_t n = 0;
  for (const auto& e : exchanges)
    n += e.requests.size();
  return n;
}

std::vector<std::uint64_t> FakeChatServer::seqs(std::size_t exchange) const {
  std::vector<std::uint64_t> out;
  for (const Json& r : exchanges.at(exchange).requests)
    out.push_back(r["seq"].get<std::uint64_t>());
  return out;
}

Json FakeChatServer::answer(const Json& request) {
  const std::string kind = request.value("kind", "");
  Json r = Json::object();
  r["id"] = request["id"];
  if (kind == "upload.begin") {
    r["uploadId"] = "up-" + std::to_string(next_upload_++);
    // Indexing creates the empty upload. A later "upload.chunk" looks the id up with find and is
    // refused when this entry is absent.
    upload_chunks[r["uploadId"].get<std::string>()];
    return r;
  }
  if (kind == "upload.chunk") {
    auto upload = upload_chunks.find(request.value("uploadId", ""));
    if (upload == upload_chunks.end())
      return error_reply(request, "unknown upload");
    // Chunks are kept by "seq", so sending one again replaces it and does not raise the count.
    upload->second[request["seq"].get<std::uint64_t>()] = request["data"].get<std::string>();
    // The count is summed anew over the stored chunks and measures the data text as sent, not
    // decoded: "aaa" then "bbb" gives 3, then 6.
    std::uint64_t received = 0;
    for (const auto& [seq, data] : upload->second)
      received += data.size();
    r["received"] = received;
    return r;
  }
  if (kind == "image.chunk") {
    auto image = images.find(request.value("ref", ""));
    std::uint64_t seq = request["seq"].get<std::uint64_t>();
    if (image == images.end() || seq >= image->second.size())
      return error_reply(request, "unknown image chunk");
    r["seq"] = seq;
    r["data"] = image->second[seq];
    return r;
  }
  return error_reply(request, "unknown kind");
}

asio::awaitable<std::expected<std::string, std::string>> FakeChatServer::chat_server() {
  if (data_dir_failure)
    co_return std::unexpected(*data_dir_failure);
  co_return address;
}

asio::awaitable<Reply> FakeChatServer::round_trip(std::string server,
                                                  Json request,
                                                  std::uint64_t deadline_ms,
                                                  std::uint32_t surbs) {
  EXPECT_EQ(server, address);
  // Recorded before the failure check, so a call that fails still shows up in the three parallel
  // vectors.
  round_trips.push_back(request);
  round_trip_deadlines.push_back(deadline_ms);
  round_trip_surbs.push_back(surbs);
  if (round_trip_failure)
    co_return std::unexpected(*round_trip_failure);
  // This runs even when an override replaces the reply, so upload ids and stored chunks still
  // advance.
  Json reply = answer(request);
  if (reply_override) {
    reply = reply_override(request);
    reply["id"] = request["id"];
  }
  // The single round trip's error check.
  if (reply.value("kind", "") == "error")
    co_return std::unexpected(reply.value("error", "server error"));
  co_return reply;
}

asio::awaitable<std::expected<ReplyMap, std::string>> FakeChatServer::collect_replies(
    std::string server,
    std::vector<Json> requests,
    std::uint64_t deadline_ms,
    std::uint32_t surbs,
    OnReply on_reply) {
  EXPECT_EQ(server, address);
  const std::size_t index = exchanges.size();
  // Stored before any request is handled, so an exchange that ends in an error is counted too. The
  // index taken above makes the first exchange 0 for the script.
  exchanges.push_back({requests, deadline_ms, surbs, ops_held});
  ReplyMap replies;
  bool unanswered = false;
  for (const Json& request : requests) {
    Act act = script ? script(request, index) : Act::kAnswer;
    Json reply;
    switch (act) {
      case Act::kDrop:
        // The loop goes on, so later requests are still answered and passed to on_reply; the
        // time-out comes only at the end. With the middle one of three dropped, on_reply runs
        // twice.
        unanswered = true;
        continue;
      case Act::kCancel:
        co_return std::unexpected(std::string(kCancelled));
      case Act::kRefuse:
        reply = error_reply(request, "unknown image chunk");
        break;
      case Act::kWrongSeq:
        reply = answer(request);
        reply["seq"] = 1000000;
        break;
      case Act::kNoData:
        reply = answer(request);
        reply.erase("data");
        break;
      case Act::kBare:
        reply = Json{{"id", request["id"]}};
        break;
      case Act::kNegativeCount:
        reply = answer(request);
        reply["received"] = -1;
        break;
      case Act::kAnswer:
        reply = answer(request);
        break;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string())
      co_return std::unexpected("request rejected: " + error->get<std::string>());
    if (on_reply)
      on_reply(reply);
    replies[request["id"].get<std::string>()] = reply;
  }
  if (unanswered)
    co_return std::unexpected(std::string(kTimedOut));
  co_return replies;
}

asio::awaitable<OpLock> FakeChatServer::begin_op() {
  using Guard = runtime::MutexGuard<std::monostate>;
  Guard guard = co_await op.lock();
  ++ops_held;
  // OpLock holds the guard as a plain pointer, so the deleter casts it back to run the guard's
  // destructor, which unlocks. The count drops first, before a waiter can get the lock. The lambda
  // uses this, so the server must outlive the lock.
  auto release = [this](void* p) {
    --ops_held;
    delete static_cast<Guard*>(p);
  };
  OpLock held(new Guard(std::move(guard)), release);
  co_return held;
}

asio::awaitable<void> FakeChatServer::set_staged_download(StagedDownload staged) {
  staged_sets.push_back(std::move(staged));
  co_return;
}

::testing::AssertionResult is_envelope(const Json& request,
                                       std::string_view kind,
                                       std::vector<std::string> members) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : request.items())
    keys.push_back(k);
  // The comparison includes order and relies on Json keeping insertion order: "v", "kind", "id" is
  // not alphabetical.
  std::vector<std::string> want = {"v", "kind", "id"};
  want.insert(want.end(), members.begin(), members.end());
  if (keys != want)
    return ::testing::AssertionFailure() << "keys of " << request.dump();
  if (request["v"] != 1 || request["kind"] != kind)
    return ::testing::AssertionFailure() << "envelope of " << request.dump();
  const Json& id = request["id"];
  if (!id.is_string() || id.get<std::string>().size() != 32 ||
      id.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
    return ::testing::AssertionFailure() << "id of " << request.dump();
  return ::testing::AssertionSuccess();
}

}  // namespace tolvenmark::documents::fakes
