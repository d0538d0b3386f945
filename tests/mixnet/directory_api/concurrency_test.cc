// Many requests at once on a multi-threaded runtime, and abandoning a request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <future>

#include "mixnet/directory_api/test_support.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/http/http_server.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

using testing::fake_resolver;
using testing::Sample;
namespace th = tolvenmark::test::http;

// Runs one client against a local HTTP server, first with 24 requests at once on a multi-threaded
// runtime, then with a request abandoned after 100 ms and followed by a normal one. The requests
// are coroutines that hold the client by reference, so it must outlive them. The parallel test
// learns that they have ended through a shared tally and its promise, the other through the
// coroutine's return value.
Client loopback_client(std::uint16_t port) {
  InnerClientConfig config = registry::default_builder();
  config.total_timeout = std::chrono::seconds(5);
  config.resolver = fake_resolver();
  auto builder = ClientBuilder::create(fmt::format("http://a.test:{}/", port));
  builder->with_inner_config(config).with_secure_dns(false);
  return *builder->build();
}

// The counters are atomic because coroutines on different workers raise them. `expected` can stay
// a plain int: it is set before the first spawn and only read afterwards.
struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  int expected = 0;
  std::promise<void> all_done;
};

boost::asio::awaitable<void> fetch_one(const Client& client, Tally& tally) {
  // GCC 12 cannot keep a braced list of literals alive inside a coroutine.
  RequestPath path = {"v1", "sample", "item"};
  auto got = co_await client.get_json<Sample>(path, {});
  // Success is counted before `finished` is raised, so the total is complete once the promise is
  // fulfilled.
  if (got && got->id == 1)
    ++tally.ok;
  // Each increment yields a different value, so just the coroutine that reaches 24 sets the
  // promise; setting it twice would throw.
  if (++tally.finished == tally.expected)
    tally.all_done.set_value();
}

boost::asio::awaitable<bool> abandon_then_fetch(const Client& client) {
  RequestPath stall = {"v1", "sample", "stall"};
  RequestPath item = {"v1", "sample", "item"};
  // 100 ms is well below the client's own 5 s limit, so this outer timeout is what ends the
  // stalled request.
  auto stalled = co_await runtime::timeout(runtime::Clock::system(), std::chrono::milliseconds(100),
                                           client.get_json<Sample>(stall, {}));
  auto next = co_await client.get_json<Sample>(item, {});
  co_return !stalled && next && next->id == 2;
}

TEST(Concurrency, ParallelRequestsOnSeveralWorkers) {
  th::HttpServer server;
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", R"({"id": 1, "name": "x"})"));
  const Client client = loopback_client(server.port());
  Tally tally;
  tally.expected = 24;
  auto done = tally.all_done.get_future();
  {
    // The inner block destroys the runtime before the tally and client its coroutines refer to.
    runtime::Runtime rt(4, 1);
    for (int i = 0; i < tally.expected; ++i)
      runtime::spawn(rt.executor(), fetch_one(client, tally));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rt.stop();
  }
  EXPECT_EQ(tally.ok.load(), tally.expected);
}

TEST(Concurrency, AbandonedRequestLeavesTheClientUsable) {
  th::HttpServer server;
  server.route("/v1/sample/stall", th::CannedResponse::failing(th::Fault::kStall));
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", R"({"id": 2, "name": "y"})"));
  const Client client = loopback_client(server.port());
  boost::asio::io_context io;
  EXPECT_TRUE(testing::run(io, abandon_then_fetch(client)));
  EXPECT_EQ(client.current_index(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
