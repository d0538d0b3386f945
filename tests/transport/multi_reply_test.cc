// The multi-reply exchange: all requests out before the first wait, replies
// matched by "id", resends after a quiet spell, one deadline, and what each
// failure leaves of the client.
#include <gtest/gtest.h>

#include <set>

#include "support/transport/fixture.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;
using Collected = std::expected<ReplyMap, std::string>;

Json chunk(const std::string& id, std::uint64_t seq = 0, const std::string& upload = "up-1") {
  Json j = Json::object();
  j["v"] = 1;
  j["kind"] = "upload.chunk";
  j["id"] = id;
  j["uploadId"] = upload;
  j["seq"] = seq;
  j["data"] = "QUJD";
  return j;
}

std::vector<Json> chunks(std::initializer_list<const char*> ids,
                         const std::string& upload = "up-1") {
  std::vector<Json> out;
  std::uint64_t seq = 0;
  for (const char* id : ids)
    out.push_back(chunk(id, seq++, upload));
  return out;
}

// A reply to the request with `id`, with extra members.
std::string reply_to(const std::string& id, Json extra = Json::object()) {
  Json r = {{"v", 1}, {"id", id}, {"kind", "upload.chunk"}};
  for (auto& [k, v] : extra.items())
    r[k] = v;
  return r.dump();
}

class MultiReplyTest : public ::testing::Test {
 protected:
  std::shared_ptr<std::optional<Collected>> collect(std::vector<Json> requests,
                                                    std::uint64_t deadline_ms = 120'000,
                                                    std::string server = server_address()) {
    OnReply on_reply = [this](const Json& reply) {
      // Called before the reply is stored, once per accepted reply.
      seen.push_back(reply.value("id", ""));
    };
    return f.spawn(
        f.t().collect_replies(std::move(server), std::move(requests), deadline_ms, 8, on_reply));
  }
  std::size_t sent() const { return f.net->sent().size(); }

  Fixture f;
  std::vector<std::string> seen;
};

TEST_F(MultiReplyTest, EveryReplyIsCollectedByIdWhateverElseTheBatchHolds) {
  int round = 0;
  for (ReplyMode mode :
       {ReplyMode::kAnswer, ReplyMode::kDuplicate, ReplyMode::kStaleId, ReplyMode::kNonJson}) {
    f.server.set_mode(mode);
    seen.clear();
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    ++round;
    std::vector<Json> list = {chunk(a, 0), chunk(b, 1)};
    auto r = collect(std::move(list));
    f.settle();
    ASSERT_TRUE(*r);
    ASSERT_TRUE(**r) << (*r)->error();
    const ReplyMap& m = ***r;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.at(a).contains("received"));
    EXPECT_FALSE(m.at(b).contains("stale"));
    EXPECT_EQ(seen, (std::vector<std::string>{a, b}));
  }
  // One client, every message with the caller's SURBs and "app" last.
  EXPECT_EQ(f.net->builds().size(), 1u);
  auto out = f.net->sent();
  ASSERT_EQ(out.size(), 8u);
  for (const auto& m : out) {
    EXPECT_EQ(m.surbs, 8u);
    EXPECT_EQ(m.recipient, server_address());
    EXPECT_TRUE(m.bytes.ends_with(R"(,"app":"0.0.0"})")) << m.bytes;
  }
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());
}

TEST_F(MultiReplyTest, ListsThatNeedNoWait) {
  // Empty: connects, sends nothing, succeeds at once.
  auto empty = collect({});
  f.settle();
  ASSERT_TRUE(*empty && **empty);
  EXPECT_TRUE((**empty)->empty());
  EXPECT_EQ(f.net->builds().size(), 1u);
  EXPECT_EQ(sent(), 0u);

  // No string "id": each sent once, nothing awaited, nothing resent.
  f.server.set_mode(ReplyMode::kSilent);
  Json no_id = {{"v", 1}, {"kind", "upload.chunk"}};
  Json numeric_id = {{"v", 1}, {"kind", "upload.chunk"}, {"id", 7}};
  std::vector<Json> untracked = {no_id, numeric_id, Json::array({1})};
  auto r = collect(std::move(untracked));
  f.settle();
  ASSERT_TRUE(*r && **r);
  EXPECT_TRUE((**r)->empty());
  EXPECT_EQ(sent(), 3u);
  f.advance(60s);
  EXPECT_EQ(sent(), 3u);
}

TEST_F(MultiReplyTest, ARepeatedIdIsOneEntryAndALateCopyIsIgnored) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = collect(chunks({"same", "same", "other"}));
  f.settle();
  EXPECT_EQ(sent(), 3u);
  f.net->deliver({reply_to("same"), reply_to("same", {{"copy", 2}})});
  f.settle();
  EXPECT_FALSE(*r);
  f.net->deliver({reply_to("other")});
  f.settle();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ((**r)->size(), 2u);
  EXPECT_FALSE((**r)->at("same").contains("copy"));
  EXPECT_EQ(seen, (std::vector<std::string>{"same", "other"}));
}

TEST_F(MultiReplyTest, SilenceResendsFourTimesThenTimesOutFromTheLastSend) {
  f.server.set_mode(ReplyMode::kSilent);
  // Connecting takes 30 s; the deadline only starts once the list is out.
  f.net->set_connect_delay(30s);
  auto r = collect(chunks({"x", "y"}), 120'000);
  std::vector<int> sends_at;  // seconds after the first sends
  std::size_t last = 0;
  for (int s = 0; s < 150; ++s) {
    if (s > 0)
      f.advance(1s);
    ASSERT_FALSE(*r) << "ended at " << s;
    if (sent() > last) {
      EXPECT_EQ(sent() - last, 2u);  // both outstanding, each pass
      sends_at.push_back(s - 30);
      last = sent();
    }
  }
  EXPECT_EQ(sends_at, (std::vector<int>{0, 10, 20, 30, 40}));
  f.advance(1s);  // 120 s after the list was out
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error(), std::string(kUploadTimedOut));
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
  EXPECT_EQ(f.net->log().back(), "drop");
  // The resends are the same bytes: same "id", same "app".
  auto out = f.net->sent();
  for (std::size_t pass = 1; pass < 5; ++pass) {
    std::multiset<std::string> first{out[0].bytes, out[1].bytes};
    std::multiset<std::string> again{out[2 * pass].bytes, out[2 * pass + 1].bytes};
    EXPECT_EQ(again, first);
  }

  f.net->set_connect_delay({});
  f.server.set_mode(ReplyMode::kAnswer);
  auto next = collect(chunks({"z"}));
  f.settle();
  ASSERT_TRUE(*next && **next);
  EXPECT_EQ(f.net->builds().size(), 2u);
}

TEST_F(MultiReplyTest, ATrickleOfRepliesNeverTriggersAResend) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = collect(chunks({"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}));
  f.settle();
  for (int i = 0; i < 10; ++i) {
    f.advance(9s);
    EXPECT_FALSE(*r);
    f.net->deliver({reply_to("c" + std::to_string(i))});
    f.settle();
  }
  ASSERT_TRUE(*r && **r) << ((*r) ? (*r)->error() : "still waiting");
  EXPECT_EQ(sent(), 10u);
  EXPECT_EQ((**r)->size(), 10u);
}

TEST_F(MultiReplyTest, AReplyAfterItsResendIsTakenOnce) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = collect(chunks({"p", "q"}));
  f.advance(10s);
  EXPECT_EQ(sent(), 4u);
  f.net->deliver({reply_to("p")});
  f.settle();
  f.net->deliver({reply_to("p", {{"second", true}})});
  f.settle();
  f.net->deliver({reply_to("q")});
  f.settle();
  ASSERT_TRUE(*r && **r);
  EXPECT_FALSE((**r)->at("p").contains("second"));
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "q"}));
}

TEST_F(MultiReplyTest, OnlyAStringErrorMemberRejects) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = collect(chunks({"n", "o", "k", "s", "later"}));
  f.settle();
  // Not refusals: "error" null or an object, and "kind" "error" alone.
  f.net->deliver({reply_to("n", {{"error", nullptr}}), reply_to("o", {{"error", {{"e", 1}}}}),
                  reply_to("k", {{"kind", "error"}})});
  f.settle();
  EXPECT_FALSE(*r);
  EXPECT_EQ(seen, (std::vector<std::string>{"n", "o", "k"}));
  // A string "error" ends it while "later" is still awaited.
  f.net->deliver({reply_to("s", {{"kind", "error"}, {"error", "unknown image chunk"}})});
  f.settle();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error(), "request rejected: unknown image chunk");
  EXPECT_EQ(seen.size(), 3u);  // the refusal is not handed to the callback
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());

  // The double's refusal of a kind reads the same way.
  f.server.set_mode(ReplyMode::kAnswer);
  f.server.refuse("upload.chunk", "upload too large");
  auto refused = collect(chunks({"t"}));
  f.settle();
  EXPECT_EQ((*refused)->error(), "request rejected: upload too large");
}

TEST_F(MultiReplyTest, CancelStreamEndAndSendFailure) {
  f.server.set_mode(ReplyMode::kSilent);
  auto c = collect(chunks({"c"}));
  f.advance(3s);
  f.t().cancel_waiters();
  f.settle();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->error(), std::string(kExchangeCancelled));
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());

  auto e = collect(chunks({"e"}));
  f.settle();
  f.net->end_stream();
  f.settle();
  ASSERT_TRUE(*e);
  EXPECT_EQ((*e)->error(), std::string(kStreamEnded));
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());

  // A send failure, first on the initial sends, then on a resend.
  for (bool on_resend : {false, true}) {
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    f.net->fail_sends(!on_resend);
    auto s = collect(chunks({"s"}));
    f.settle();
    if (on_resend) {
      EXPECT_FALSE(*s);
      f.net->fail_sends(true);
      f.advance(10s);
    }
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->error(),
              "mixnet send failed: failed to send the provided message — reconnecting on the next "
              "attempt");
    EXPECT_FALSE(f.t().connected());
    EXPECT_FALSE(f.slot_filled());
    f.net->fail_sends(false);
  }
}

TEST_F(MultiReplyTest, FailuresBeforeAnythingIsSent) {
  auto bad = collect(chunks({"b"}), 120'000, "not an address");
  f.settle();
  ASSERT_TRUE(*bad);
  EXPECT_TRUE((*bad)->error().starts_with("bad server address: ")) << (*bad)->error();
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(f.slot_filled());  // the connect came first and stays

  Fixture g;
  g.net->fail_connect("no available gateway");
  auto down = g.spawn(g.t().collect_replies(server_address(), chunks({"d"}), 1'000, 8, nullptr));
  g.settle();
  ASSERT_TRUE(*down);
  EXPECT_EQ((*down)->error(), "mixnet connect failed: no available gateway");
  EXPECT_TRUE(g.net->sent().empty());
}

TEST_F(MultiReplyTest, ARoundTripWaitsForTheExchangeToLeaveTheSlot) {
  f.server.set_mode(ReplyMode::kSilent);
  auto r = collect(chunks({"m"}));
  f.settle();
  Json ping = {{"v", 1}, {"kind", "ping"}, {"id", "0123456789abcdef"}};
  auto rt = f.spawn(f.t().round_trip(server_address(), ping, 10'000, 8));
  f.advance(3s);
  EXPECT_EQ(sent(), 1u);  // the ping has not left
  f.server.set_mode(ReplyMode::kAnswer);
  f.net->deliver({reply_to("m")});
  f.settle();
  ASSERT_TRUE(*r && **r);
  ASSERT_TRUE(*rt && **rt);
  EXPECT_EQ(sent(), 2u);
}

TEST_F(MultiReplyTest, FireAndCollectReportsUnsignedReceivedCounts) {
  f.server.set_mode(ReplyMode::kSilent);
  std::vector<std::uint64_t> received;
  OnReceived on_received = [&](std::uint64_t n) { received.push_back(n); };
  auto r = f.spawn(f.t().fire_and_collect(server_address(), chunks({"f1", "f2", "f3", "f4"}),
                                          120'000, 8, on_received));
  f.settle();
  f.net->deliver({reply_to("f1", {{"received", 4}}), reply_to("f2", {{"received", -1}}),
                  reply_to("f3", {{"received", "8"}}), reply_to("f4", {{"received", 16}})});
  f.settle();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ(received, (std::vector<std::uint64_t>{4, 16}));

  // Through the double: its running count per upload.
  f.server.set_mode(ReplyMode::kAnswer);
  received.clear();
  auto d = f.spawn(f.t().fire_and_collect(server_address(), chunks({"g1", "g2"}, "up-2"), 120'000,
                                          8, on_received));
  f.settle();
  ASSERT_TRUE(*d && **d);
  EXPECT_EQ(received, (std::vector<std::uint64_t>{4, 8}));
  EXPECT_EQ(f.server.uploaded_bytes("up-2"), 8u);
}


// A client that never takes a message: the first sends and the resends are
// bounded by the cancel notifier and what is left of the deadline. Only an
// exchange of which nothing left says it was not sent.
TEST(MultiReplyStuckSendTest, CancelKeepsTheClientAndTheDeadlineDiscardsIt) {
  struct Case {
    bool on_resend;
    bool cancel;
  };
  for (Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.on_resend ? "resend" : "first send") +
                 (c.cancel ? " cancel" : " deadline"));
    Fixture f;
    f.server.set_mode(ReplyMode::kSilent);
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    f.net->stall_sends(!c.on_resend);
    auto r = f.spawn(f.t().collect_replies(server_address(), chunks({"a", "b"}), 30'000, 8, {}));
    f.settle();
    if (c.on_resend) {
      ASSERT_EQ(f.net->sent().size(), 2u);
      f.net->stall_sends(true);  // the resend after 10 s of quiet gets stuck
    }
    f.advance(29'999ms);
    EXPECT_FALSE(*r);
    if (c.cancel) {
      f.t().cancel_waiters();
      f.settle();
    } else {
      f.advance(1ms);  // 30 s after the first sends, whatever the resend took
    }
    ASSERT_TRUE(*r);
    const std::string_view expected =
        c.on_resend ? (c.cancel ? kExchangeCancelled : kUploadTimedOut)
                    : (c.cancel ? kCancelledUnsent : kUnsentInTime);
    EXPECT_EQ((*r)->error(), std::string(expected));
    EXPECT_EQ(f.t().connected(), c.cancel);
    EXPECT_EQ(f.slot_filled(), c.cancel);
    f.net->stall_sends(false);
    f.advance(10s);
    EXPECT_EQ(f.net->sent().size(), c.on_resend ? 2u : 0u);
  }
}

}  // namespace
}  // namespace tolvenmark::transport::testing
