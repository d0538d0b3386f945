/*
 * Runs the three upload commands against the fake server and checks the requests sent, the answers
 * and events that come back, and the use of the operation lock. Beginning an upload and sending
 * one chunk each take a single round trip; the pipeline sends its whole list in one exchange under
 * the lock and turns the replies into progress events. The fake takes chunks only for an id it has
 * handed out, so tests that need them accepted begin an upload first and get "up-1". run_task
 * finishes a command before it returns, so the lock test drives its own io_context to have two in
 * flight.
 */
#include "documents/upload.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fake_chat_server.h"
#include "run_task.h"

namespace tolvenmark::documents {
namespace {

namespace asio = boost::asio;
using fakes::FakeChatServer;
using fakes::is_envelope;
using fakes::run_task;

// The sink captures this, so the object has to outlive the command that emits into it.
struct Events {
  std::vector<std::pair<std::string, Json>> seen;
  EmitEvent sink() {
    return [this](std::string_view name, const Json& payload) {
      seen.emplace_back(std::string(name), payload);
      return false;  // a failed emit changes nothing
    };
  }
};

TEST(UploadBegin, SendsTheAnnouncementAndCopiesTheServersId) {
  FakeChatServer server;
  auto answer = run_task(upload_begin(server, "image/png", 12345));
  ASSERT_TRUE(answer) << answer.error();
  // The server's reply also carries its "id"; the answer holds "uploadId" alone.
  EXPECT_EQ(answer->dump(), R"({"uploadId":"up-1"})");
  ASSERT_EQ(server.round_trips.size(), 1u);
  const Json& r = server.round_trips[0];
  EXPECT_TRUE(is_envelope(r, "upload.begin", {"mimeType", "totalBytes"}));
  EXPECT_EQ(r["mimeType"], "image/png");
  EXPECT_EQ(r["totalBytes"], 12345);
  EXPECT_EQ(server.round_trip_deadlines[0], 120'000u);
  EXPECT_EQ(server.round_trip_surbs[0], 8u);
  EXPECT_EQ(server.ops_held, 0);
  EXPECT_TRUE(server.exchanges.empty());
}

TEST(UploadBegin, AnswersWhateverTheServerPutInUploadId) {
  struct Case {
    const char* reply;
    // The value is passed on without a check of its type: a number or an object stays as it is,
    // and a missing member becomes null.
    const char* answer;
  } cases[] = {
      {R"({})", R"({"uploadId":null})"},
      {R"({"uploadId":17})", R"({"uploadId":17})"},
      {R"({"uploadId":{"a":[1]}})", R"({"uploadId":{"a":[1]}})"},
  };
  for (const Case& c : cases) {
    FakeChatServer server;
    server.reply_override = [&](const Json&) { return Json::parse(c.reply); };
    auto answer = run_task(upload_begin(server, "image/jpeg", 0));
    ASSERT_TRUE(answer) << c.reply;
    EXPECT_EQ(answer->dump(), c.answer);
  }
}

TEST(UploadCommands, FailuresReachThePageUnchanged) {
  {
    FakeChatServer server;
    // The address lookup fails first, so none of the three commands may reach the server; the
    // empty records below prove it.
    server.data_dir_failure = "no home directory";
    EXPECT_EQ(run_task(upload_begin(server, "image/png", 1)).error(), "no home directory");
    EXPECT_EQ(run_task(upload_chunk(server, "up-1", 0, "AA==")).error(), "no home directory");
    EXPECT_EQ(run_task(upload_pipeline(server, {}, "up-1", {"AA=="})).error(), "no home directory");
    EXPECT_TRUE(server.round_trips.empty());
    EXPECT_TRUE(server.exchanges.empty());
    EXPECT_EQ(server.ops_held, 0);
  }
  {
    FakeChatServer server;
    server.round_trip_failure =
        "no reply from the mixnet in time — reconnecting on the next attempt";
    EXPECT_EQ(run_task(upload_begin(server, "image/png", 1)).error(), *server.round_trip_failure);
    EXPECT_EQ(run_task(upload_chunk(server, "up-1", 0, "AA==")).error(),
              *server.round_trip_failure);
  }
  {
    // A refusal of kind "error" fails with the server's text.
    FakeChatServer server;
    // The text arrives bare on the single round trip. The pipeline gets the same refusal with
    // "request rejected: " in front, as the last failure case further down shows.
    EXPECT_EQ(run_task(upload_chunk(server, "never-begun", 0, "AA==")).error(), "unknown upload");
  }
}

TEST(UploadChunk, EachCallIsAFreshRequestWithDataUntouched) {
  FakeChatServer server;
  ASSERT_TRUE(run_task(upload_begin(server, "image/png", 8)));
  auto first = run_task(upload_chunk(server, "up-1", 4, "not base64 at all!"));
  auto second = run_task(upload_chunk(server, "up-1", 4, "not base64 at all!"));
  ASSERT_TRUE(first && second);
  // The data text is 18 characters long and is counted as sent, since nobody decodes it.
  EXPECT_EQ(first->dump(), R"({"received":18})");
  ASSERT_EQ(server.round_trips.size(), 3u);
  // Entry 0 is the request that began the upload, so the two chunks are entries 1 and 2.
  const Json& a = server.round_trips[1];
  const Json& b = server.round_trips[2];
  EXPECT_TRUE(is_envelope(a, "upload.chunk", {"uploadId", "seq", "data"}));
  EXPECT_EQ(a["uploadId"], "up-1");
  EXPECT_EQ(a["seq"], 4);
  EXPECT_EQ(a["data"], "not base64 at all!");
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(server.ops_held, 0);

  server.reply_override = [](const Json&) { return Json::object(); };
  EXPECT_EQ(run_task(upload_chunk(server, "up-1", 5, "x"))->dump(), R"({"received":null})");
}

TEST(UploadPipeline, SendsEveryChunkInOneExchangeUnderTheOperationLock) {
  FakeChatServer server;
  ASSERT_TRUE(run_task(upload_begin(server, "image/png", 9)));
  Events events;
  auto answer = run_task(upload_pipeline(server, events.sink(), "up-1", {"aaa", "bbb", "ccc"}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"uploaded":3})");

  ASSERT_EQ(server.exchanges.size(), 1u);
  const auto& ex = server.exchanges[0];
  EXPECT_EQ(ex.deadline_ms, 120'000u);
  EXPECT_EQ(ex.surbs, 8u);
  // This count was copied when the exchange started, so it shows the lock was held during it; the
  // server's own count below shows it was released.
  EXPECT_EQ(ex.ops_held, 1);
  EXPECT_EQ(server.ops_held, 0);
  EXPECT_EQ(server.seqs(0), (std::vector<std::uint64_t>{0, 1, 2}));
  std::set<std::string> ids;
  for (const Json& r : ex.requests) {
    EXPECT_TRUE(is_envelope(r, "upload.chunk", {"uploadId", "seq", "data"}));
    EXPECT_EQ(r["uploadId"], "up-1");
    ids.insert(r["id"].get<std::string>());
  }
  // The replies are collected in a map keyed by "id", so two equal ids would lose one of them.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ex.requests[2]["data"], "ccc");

  ASSERT_EQ(events.seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events.seen[i].first, "upload-progress");
    // The payload is a bare number, the running total from the server: chunks of 3 bytes give 3, 6
    // and 9.
    EXPECT_EQ(events.seen[i].second, Json(3 * (i + 1)));
  }
}

TEST(UploadPipeline, EmptyListAndRepliesWithoutACount) {
  FakeChatServer server;
  Events events;
  // An empty list still makes one exchange, with no requests in it. The id "up-9" was never begun,
  // which goes unnoticed because no chunk names it.
  auto answer = run_task(upload_pipeline(server, events.sink(), "up-9", {}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"uploaded":0})");
  ASSERT_EQ(server.exchanges.size(), 1u);
  EXPECT_TRUE(server.exchanges[0].requests.empty());

  // Replies without an unsigned "received" emit nothing.
  ASSERT_TRUE(run_task(upload_begin(server, "image/png", 2)));
  // Chunk 0 gets a reply without "received" and chunk 1 gets -1. Neither yields an event, yet the
  // pipeline as a whole succeeds.
  server.script = [](const Json& r, std::size_t) {
    return r["seq"] == 0 ? fakes::Act::kBare : fakes::Act::kNegativeCount;
  };
  ASSERT_TRUE(run_task(upload_pipeline(server, events.sink(), "up-1", {"a", "b"})));
  EXPECT_TRUE(events.seen.empty());
}

TEST(UploadPipeline, ExchangeFailuresPassThroughAndReleaseTheLock) {
  struct Case {
    fakes::Act act;
    std::string text;
    // The script strikes chunk 1 of 0, 1 and 2. A drop still lets chunk 2 be answered, which makes
    // 2 events; cancel and refusal stop the exchange there, so only chunk 0 was reported.
    std::size_t events;  // replies seen before the exchange ended
  } cases[] = {
      {fakes::Act::kDrop, std::string(fakes::kTimedOut), 2},
      {fakes::Act::kCancel, std::string(fakes::kCancelled), 1},
      {fakes::Act::kRefuse, "request rejected: unknown image chunk", 1},
  };
  for (const Case& c : cases) {
    FakeChatServer server;
    ASSERT_TRUE(run_task(upload_begin(server, "image/png", 2)));
    server.script = [&](const Json& r, std::size_t) {
      return r["seq"] == 1 ? c.act : fakes::Act::kAnswer;
    };
    Events events;
    EXPECT_EQ(run_task(upload_pipeline(server, events.sink(), "up-1", {"a", "b", "c"})).error(),
              c.text);
    EXPECT_EQ(server.ops_held, 0);
    EXPECT_EQ(events.seen.size(), c.events);
  }
  // An unknown upload id is the server's refusal of every chunk.
  FakeChatServer server;
  EXPECT_EQ(run_task(upload_pipeline(server, {}, "nope", {"a"})).error(),
            "request rejected: unknown upload");
}

// A chat holds the operation lock: single chunks still go, the pipeline waits.
TEST(UploadPipeline, WaitsForTheOperationLockWhileUploadChunkDoesNot) {
  FakeChatServer server;
  ASSERT_TRUE(run_task(upload_begin(server, "image/png", 2)));
  asio::io_context ctx;
  std::optional<OpLock> chat;
  // The coroutine reaches its captures through the lambda object, so the lambda needs a name that
  // lives until the coroutine is done.
  auto take = [&]() -> asio::awaitable<void> { chat = co_await server.begin_op(); };
  auto chat_started = asio::co_spawn(ctx, take(), asio::use_future);
  ctx.run();
  chat_started.get();
  ASSERT_EQ(server.ops_held, 1);

  // The pipeline is spawned first, so the chunk finishing ahead of it is not due to their order.
  auto pipeline = asio::co_spawn(ctx, upload_pipeline(server, {}, "up-1", {"a"}), asio::use_future);
  auto chunk = asio::co_spawn(ctx, upload_chunk(server, "up-1", 7, "z"), asio::use_future);
  // A context that ran out of work stays stopped, and without restart the next poll or run would
  // return at once.
  ctx.restart();
  // poll runs what is ready and returns, while run could block on the pipeline that waits for the
  // lock.
  ctx.poll();
  // This must be checked before get, because this thread also drives the context: get on an
  // unfinished future would wait forever.
  ASSERT_EQ(chunk.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(chunk.get());
  EXPECT_NE(pipeline.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(server.exchanges.empty());

  // Dropping the lock runs the deleter from begin_op, which lets the waiting pipeline go on in the
  // next run.
  chat.reset();
  ctx.restart();
  ctx.run();
  ASSERT_EQ(pipeline.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pipeline.get()->dump(), R"({"uploaded":1})");
  EXPECT_EQ(server.exchanges.size(), 1u);
}

}  // namespace
}  // namespace tolvenmark::documents
