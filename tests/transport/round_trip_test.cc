// The request and reply round trip: stamping, the outcome table, what
// happens to the client after each outcome, and cancellation.
#include <gtest/gtest.h>

#include <limits>

#include "support/transport/fixture.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;

// Members are added in a fixed order because the stamping tests compare the complete serialised
// text.
Json ping(const std::string& id = "0123456789abcdef") {
  Json j = Json::object();
  j["v"] = 1;
  j["kind"] = "ping";
  j["id"] = id;
  return j;
}

TEST(StampAppTest, AddsOrReplacesAppAsCompactJson) {
  // The version is process-wide and set once; this binary never sets it
  // before this point, so the default shows first.
  EXPECT_EQ(*stamp_app(ping()), R"({"v":1,"kind":"ping","id":"0123456789abcdef","app":"0.0.0"})");
  // The first value wins and stays for the rest of the process, so the second call changes
  // nothing. Tests that may run after this one can rely on "app" being present but not on its
  // value.
  set_app_ver("0.4.6");
  set_app_ver("9.9.9");
  EXPECT_EQ(*stamp_app(ping()), R"({"v":1,"kind":"ping","id":"0123456789abcdef","app":"0.4.6"})");
  Json with_app = Json::object();
  with_app["v"] = 1;
  with_app["app"] = "old";
  with_app["kind"] = "models";
  // An existing "app" is overwritten where it stands; only a missing one is appended at the end.
  EXPECT_EQ(*stamp_app(with_app), R"({"v":1,"app":"0.4.6","kind":"models"})");
  // Only objects can carry the member, so other JSON is serialised unchanged.
  EXPECT_EQ(*stamp_app(Json::array({1, "a"})), R"([1,"a"])");
}

struct Outcome {
  std::optional<Json> reply;
  std::optional<std::string> error;
};

class RoundTripTest : public ::testing::Test {
 protected:
  // Picks the entry point under test. probe takes precedence over raw and has no sent callback, so
  // probes never move sent_calls.
  std::shared_ptr<std::optional<Reply>> send(Json request,
                                             std::uint64_t deadline_ms = 10'000,
                                             bool probe = false,
                                             bool raw = false) {
    if (probe)
      return f.spawn(f.t().probe(server_address(), std::move(request), deadline_ms, 8));
    OnSent cb = [this] { ++sent_calls; };
    if (raw)
      return f.spawn(
          f.t().round_trip_raw_notify(server_address(), std::move(request), deadline_ms, 8, cb));
    return f.spawn(
        f.t().round_trip_notify(server_address(), std::move(request), deadline_ms, 8, cb));
  }

  Fixture f;
  int sent_calls = 0;
};

TEST_F(RoundTripTest, AnswerIsMatchedByIdAndSentCallbackRunsOnAcceptance) {
  for (ReplyMode mode :
       {ReplyMode::kAnswer, ReplyMode::kDuplicate, ReplyMode::kStaleId, ReplyMode::kNonJson}) {
    f.server.set_mode(mode);
    // Each mode gets its own id, so a spare reply left over from one round cannot pass for the
    // answer of the next.
    auto r = send(ping("id-" + std::to_string(static_cast<int>(mode))));
    f.settle();
    ASSERT_TRUE(*r);
    ASSERT_TRUE(**r) << (*r)->error();
    EXPECT_EQ((**r)->at("id"), "id-" + std::to_string(static_cast<int>(mode)));
    EXPECT_FALSE((**r)->contains("stale"));
  }
  // One call per accepted request, however many replies the mode produces.
  EXPECT_EQ(sent_calls, 4);
  // One client served all four, each request went out with its surbs and "app".
  EXPECT_EQ(f.net->builds().size(), 1u);
  auto sent = f.net->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].surbs, 8u);
  EXPECT_EQ(sent[0].recipient, server_address());
  EXPECT_NE(sent[0].bytes.find("\"app\":"), std::string::npos);
}

TEST_F(RoundTripTest, ErrorKindAndRawMode) {
  f.server.refuse("models", "models are offline");
  // A refusal without a text makes the caller see the fallback "server error".
  f.server.refuse("session.status", std::nullopt);
  Json models = {{"v", 1}, {"kind", "models"}, {"id", "m1"}};
  Json status = {{"v", 1}, {"kind", "session.status"}, {"id", "s1"}};

  auto r1 = send(models);
  auto r2 = send(status);
  // Raw mode hands the error reply back as a value, where the plain round trip turns the same
  // reply into an error.
  auto r3 = send(status, 10'000, false, /*raw=*/true);
  f.settle();
  EXPECT_EQ((*r1)->error(), "models are offline");
  EXPECT_EQ((*r2)->error(), "server error");
  ASSERT_TRUE(**r3);
  EXPECT_EQ((**r3)->at("kind"), "error");
  EXPECT_TRUE(f.t().connected());  // a refusal is not a dead route
}

TEST_F(RoundTripTest, RequestWithoutIdMatchesOnlyAnEmptyId) {
  f.server.set_mode(ReplyMode::kSilent);
  Json no_id = {{"v", 1}, {"kind", "ping"}};
  auto r = send(no_id);
  f.settle();
  // None of these may match: a missing id, a numeric id and a foreign id. The request without an
  // id is matched as if its id were the empty string, so only a reply that spells that out is
  // accepted.
  f.net->deliver({R"({"kind":"ping"})", R"({"id":7})", R"({"id":"x"})"});
  f.settle();
  EXPECT_FALSE(*r);
  f.net->deliver({R"({"id":"","ok":true})"});
  f.settle();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ((**r)->at("ok"), true);
}

TEST_F(RoundTripTest, DeadlineDropsTheClientButProbeKeepsIt) {
  f.server.set_mode(ReplyMode::kSilent);
  auto probe = send(ping("p1"), 8'000, /*probe=*/true);
  // One millisecond short of the 8 s deadline the probe must still be waiting; the next step lands
  // exactly on it.
  f.advance(7999ms);
  EXPECT_FALSE(*probe);
  f.advance(1ms);
  ASSERT_TRUE(*probe);
  EXPECT_EQ((*probe)->error(), std::string(kNoReplyInTime));
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());

  auto r = send(ping("r1"), 8'000);
  f.advance(8s);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error(), std::string(kNoReplyInTime));
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
  EXPECT_EQ(f.net->log().back(), "drop");  // no orderly disconnect

  // The next request connects a new client.
  f.server.set_mode(ReplyMode::kAnswer);
  auto next = send(ping("n1"));
  f.settle();
  ASSERT_TRUE(*next && **next);
  // The probe and the timed-out request shared the first client; the second was built because the
  // timeout had dropped it.
  EXPECT_EQ(f.net->builds().size(), 2u);
}

TEST(FakeMixnetTest, ASplitSenderSendsThroughTheClientsQueue) {
  Fixture f;
  auto disconnected = f.net->factory()->build(BuildOptions{});
  ASSERT_TRUE(disconnected);
  auto client = f.run((*disconnected)->connect_to_mixnet());
  ASSERT_TRUE(client);
  // The sender is used apart from the client it came from, yet its message must show up in the
  // same sent log, with its SURB count intact.
  auto sender = (*client)->split_sender();
  ASSERT_TRUE(sender);
  auto to = *mixnet::packets::Recipient::try_from_base58_string(server_address());
  auto sent = f.run(sender->send_message(to, common::Bytes{'{', '}'}, 3));
  EXPECT_TRUE(sent);
  ASSERT_EQ(f.net->sent().size(), 1u);
  EXPECT_EQ(f.net->sent()[0].surbs, 3u);
  EXPECT_EQ(f.net->sent()[0].bytes, "{}");
}

TEST_F(RoundTripTest, AHugeDeadlineWaitsInsteadOfOverflowing) {
  f.server.set_mode(ReplyMode::kLate);
  f.server.set_late_by(std::chrono::hours(24));
  // Adding this many milliseconds to the current time would overflow and could put the deadline in
  // the past. The reply comes after 24 hours and must still be accepted.
  auto r = send(ping("h"), std::numeric_limits<std::uint64_t>::max());
  f.advance(std::chrono::hours(24));
  ASSERT_TRUE(*r);
  EXPECT_TRUE(**r);
}

TEST_F(RoundTripTest, LateReplyOfAnEarlierRequestIsSkippedByTheNext) {
  f.server.set_mode(ReplyMode::kLate);
  f.server.set_late_by(5s);
  // Both requests are probes because a timed-out round trip would drop the client, and the late
  // reply with it. The first reply is due at 5 s; the second request leaves at 2 s with a delay of
  // 4 s, so its reply is due at 6 s.
  auto first = send(ping("first"), 2'000, /*probe=*/true);
  f.advance(2s);
  EXPECT_EQ((*first)->error(), std::string(kNoReplyInTime));
  f.server.set_late_by(4s);
  auto second = send(ping("second"), 10'000, /*probe=*/true);
  f.advance(3s);  // the first reply arrives now, and is not this one's
  EXPECT_FALSE(*second);
  f.advance(1s);
  ASSERT_TRUE(*second && **second);
  EXPECT_EQ((**second)->at("id"), "second");
}

TEST_F(RoundTripTest, StreamEndAndSendFailureDropTheClient) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = send(ping("a"));
  // Lets the request go out first, so the stream ends while the exchange waits for its reply and
  // the sent callback has already run once.
  f.settle();
  f.net->end_stream();
  f.settle();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error(), std::string(kStreamEnded));
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
  EXPECT_EQ(sent_calls, 1);

  // Reconnecting beforehand makes the send the only step that can fail in this half.
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  f.net->fail_sends(true);
  auto s = send(ping("b"));
  f.settle();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->error(),
            "mixnet send failed: failed to send the provided message — reconnecting on the next "
            "attempt");
  EXPECT_EQ(sent_calls, 1);  // not called for a refused message
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
}

TEST_F(RoundTripTest, CancelWakesTheWaiterAndKeepsTheClient) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = send(ping("c"));
  f.advance(1s);
  f.t().cancel_waiters();
  f.settle();
  ASSERT_TRUE(*r);
  // This text is for a request that had already left; a cancel during a stuck send gives
  // kCancelledUnsent instead.
  EXPECT_EQ((*r)->error(), std::string(kCancelled));
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());
  // A cancel given while nobody waits is not kept.
  f.t().cancel_waiters();
  f.server.set_mode(ReplyMode::kAnswer);
  auto next = send(ping("d"));
  f.settle();
  ASSERT_TRUE(*next && **next);
  // The cancelled request and this one used the same client.
  EXPECT_EQ(f.net->builds().size(), 1u);
}

TEST_F(RoundTripTest, FailuresBeforeSendingCallNoCallback) {
  // A bad address fails before anything connects.
  auto r = f.spawn(f.t().round_trip("not an address", ping(), 1'000, 8));
  f.settle();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->error().starts_with("bad server address: ")) << (*r)->error();
  EXPECT_TRUE(f.net->builds().empty());

  // A separate fixture brings its own network, so the failing connect does not touch the one
  // above.
  Fixture g;
  g.net->fail_connect("no available gateway");
  int calls = 0;
  auto c = g.spawn(g.t().round_trip_notify(server_address(), ping(), 1'000, 8, [&] { ++calls; }));
  g.settle();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->error(), "mixnet connect failed: no available gateway");
  EXPECT_EQ(calls, 0);
}

TEST_F(RoundTripTest, OneExchangeAtATimeAndEachDeadlineStartsAtItsOwnSend) {
  f.server.set_mode(ReplyMode::kLate);
  f.server.set_late_by(6s);
  auto a = send(ping("a"), 10'000);
  // Its reply comes 12 s after this call, past the 10 s deadline if that were counted from here.
  // It succeeds because the clock starts when the slot is free and the message is sent, at 6 s.
  auto b = send(ping("b"), 10'000);  // waits for the slot
  f.advance(6s);
  ASSERT_TRUE(*a && **a);
  EXPECT_FALSE(*b);
  f.advance(6s);  // 12 s after the call, 6 s after its own send
  ASSERT_TRUE(*b && **b);
  EXPECT_EQ(f.net->sent().size(), 2u);
}


// A client whose input never takes the message: the send itself is bounded
// by the cancel notifier and the exchange's deadline, and the answer says the
// request never left, so a retry cannot be processed twice.
TEST(RoundTripStuckSendTest, CancelKeepsTheClientAndTheDeadlineDiscardsIt) {
  struct Case {
    bool probe;
    bool cancel;
  };
  for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.probe ? "probe" : "round trip") + (c.cancel ? " cancel" : " deadline"));
    Fixture f;
    // Connecting first leaves the send as the only thing that can take time, so the whole deadline
    // is spent on it.
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    f.net->stall_sends(true);
    int sent_calls = 0;
    std::shared_ptr<std::optional<Reply>> r =
        c.probe ? f.spawn(f.t().probe(server_address(), ping("s"), 8'000, 8))
                : f.spawn(f.t().round_trip_notify(server_address(), ping("s"), 8'000, 8,
                                                  [&] { ++sent_calls; }));
    // Time stuck in the send counts against the deadline: at 7999 ms the exchange is still
    // pending, and 1 ms later it ends without ever having waited for a reply.
    f.advance(7999ms);
    EXPECT_FALSE(*r);
    if (c.cancel) {
      f.t().cancel_waiters();
      f.settle();
    } else {
      f.advance(1ms);
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->error(), std::string(c.cancel ? kCancelledUnsent : kUnsentInTime));
    EXPECT_EQ(sent_calls, 0);
    // A deadline during the send discards the client even for a probe, which keeps it when only
    // the reply is missing. A cancel keeps it in both cases.
    EXPECT_EQ(f.t().connected(), c.cancel);
    EXPECT_EQ(f.slot_filled(), c.cancel);
    // After a cancel the last log entry is still the initial connect, so the client was neither
    // dropped nor rebuilt.
    EXPECT_EQ(f.net->log().back(), c.cancel ? "connect" : "drop");
    // The abandoned send was withdrawn: nothing reaches the network later.
    f.net->stall_sends(false);
    // Gives a message still queued somewhere the time to get out once sends work again; the empty
    // log then shows that it was withdrawn.
    f.advance(10s);
    EXPECT_TRUE(f.net->sent().empty());
  }
}

}  // namespace
}  // namespace tolvenmark::transport::testing
