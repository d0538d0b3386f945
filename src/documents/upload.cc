// Upload requests to the chat server; the native side never looks into the
// chunk data, the server keys it by upload id and "seq".
#include "documents/upload.h"

#include <utility>

#include "common/rand_hex.h"

namespace tolvenmark::documents {
namespace {

namespace asio = boost::asio;

// The members common to every upload request, with a new random id for each.
Json envelope(std::string_view kind) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = kind;
  r["id"] = common::rand_hex(16);
  return r;
}

// Used for single chunks and pipelined ones alike, so both have the same form on the wire.
Json chunk_request(const std::string& upload_id, std::uint64_t seq, std::string data) {
  Json r = envelope("upload.chunk");
  r["uploadId"] = upload_id;
  r["seq"] = seq;
  r["data"] = std::move(data);
  return r;
}

// The reply's member copied as it stands, or null.
Json member_or_null(const Json& reply, std::string_view key) {
  // A reply that isn't an object is treated like one lacking the member: the caller gets null, not
  // a failure.
  if (!reply.is_object())
    return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? Json(nullptr) : *it;
}

}  // namespace

asio::awaitable<Answer> upload_begin(ChatLink& link,
                                     std::string mime_type,
                                     std::uint64_t total_bytes) {
  // The server is looked up first; if that fails, nothing is sent and the lookup's error is the
  // answer.
  auto server = co_await link.chat_server();
  if (!server)
    co_return std::unexpected(std::move(server.error()));
  Json request = envelope("upload.begin");
  request["mimeType"] = std::move(mime_type);
  request["totalBytes"] = total_bytes;
  auto reply = co_await link.round_trip(std::move(*server), std::move(request), kUploadDeadlineMs,
                                        kUploadSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  Json answer = Json::object();
  // A reply without an id still succeeds with null here, so the caller has to check the value
  // before sending chunks under it.
  answer["uploadId"] = member_or_null(*reply, "uploadId");
  co_return answer;
}

// One request and one reply. The caller chooses `seq`, which is passed on without a check or a
// record of earlier chunks.
asio::awaitable<Answer> upload_chunk(ChatLink& link,
                                     std::string upload_id,
                                     std::uint64_t seq,
                                     std::string data) {
  auto server = co_await link.chat_server();
  if (!server)
    co_return std::unexpected(std::move(server.error()));
  Json request = chunk_request(upload_id, seq, std::move(data));
  auto reply = co_await link.round_trip(std::move(*server), std::move(request), kUploadDeadlineMs,
                                        kUploadSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  Json answer = Json::object();
  answer["received"] = member_or_null(*reply, "received");
  co_return answer;
}

asio::awaitable<Answer> upload_pipeline(ChatLink& link,
                                        EmitEvent emit,
                                        std::string upload_id,
                                        std::vector<std::string> chunks) {
  // Before anything else, so a pipeline never overlaps a chat or another
  // pipeline.
  OpLock op = co_await link.begin_op();
  // `op` is a local of the coroutine, so the lock is held across this wait and the exchange, and
  // is released on every return.
  auto server = co_await link.chat_server();
  if (!server)
    co_return std::unexpected(std::move(server.error()));

  // Taken now because `chunks` is emptied before the answer is built.
  const std::uint64_t count = chunks.size();
  std::vector<Json> requests;
  requests.reserve(chunks.size());
  // A chunk's position is its "seq": three chunks go out as 0, 1 and 2. The data is moved, so a
  // large attachment isn't held twice.
  for (std::size_t seq = 0; seq < chunks.size(); ++seq)
    requests.push_back(chunk_request(upload_id, seq, std::move(chunks[seq])));
  chunks.clear();

  // Passes on the server's own count rather than a local tally, so the events follow the replies
  // as they come. A reply without an unsigned count is skipped and doesn't fail the upload.
  OnReply on_reply = [emit = std::move(emit)](const Json& reply) {
    if (!reply.is_object())
      return;
    auto it = reply.find("received");
    if (it == reply.end() || !is_unsigned_integer(*it))
      return;
    if (emit)
      (void)emit("upload-progress", Json(it->get<std::uint64_t>()));
  };
  // All chunks go into a single exchange; unlike the staged picture download, there is no further
  // pass here for missing replies.
  auto done = co_await link.collect_replies(std::move(*server), std::move(requests),
                                            kUploadDeadlineMs, kUploadSurbs, std::move(on_reply));
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  Json answer = Json::object();
  // The number of chunks handed over, not a figure confirmed by the server.
  answer["uploaded"] = count;
  co_return answer;
}

}  // namespace tolvenmark::documents
