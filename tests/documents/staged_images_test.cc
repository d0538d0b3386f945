/*
 * Runs staged picture downloads against the fake server and checks the finished reply, the
 * progress events, the exchanges made and the state saved for a retry. stage puts a picture on the
 * server and returns the reply entry that announces it, and fetch runs one whole download to its
 * end. An interrupted download leaves its reply and chunks in staged_sets, from where
 * finish_staged_download can take it up again. Server records and progress_ add up over several
 * fetches in one test, so a step that counts them afresh clears them first.
 */
#include "documents/staged_images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_chat_server.h"
#include "run_task.h"

namespace tolvenmark::documents {
namespace {

using fakes::Act;
using fakes::FakeChatServer;
using fakes::run_task;

// Google Test builds a new fixture for each test, so the server, wholes_ and progress_ start out
// empty.
class StagedImages : public ::testing::Test {
 protected:
  // A picture of `n` chunks "<ref>0", "<ref>1", ... staged on the server.
  Json stage(const std::string& ref, std::size_t n, bool with_bytes = true) {
    // The chunk texts name their own place, so a lost or swapped chunk changes the joined result.
    // For "a" and 3 they are "a0", "a1" and "a2", the whole is "a0a1a2" and "bytes" is 6.
    std::vector<std::string> chunks;
    std::string whole;
    for (std::size_t i = 0; i < n; ++i) {
      chunks.push_back(ref + std::to_string(i));
      whole += chunks.back();
    }
    server_.images[ref] = chunks;
    wholes_[ref] = whole;
    Json entry = {{"ref", ref}, {"chunks", n}, {"mimeType", "image/png"}};
    if (with_bytes)
      entry["bytes"] = whole.size();
    return entry;
  }
  static Json reply_with(Json images) {
    return Json{{"text", "here you go"}, {"images", std::move(images)}};
  }
  EmitEvent sink() {
    return [this](std::string_view name, const Json& payload) {
      EXPECT_EQ(name, "image-progress");
      progress_.push_back(payload);
      return true;
    };
  }
  Reply fetch(Json reply, std::string key = "free", StagedLimits limits = {}) {
    return run_task(fetch_staged_images(std::move(reply), sink(), server_, server_.address,
                                        std::move(key), limits));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Json& p : progress_) {
      EXPECT_EQ(p.dump().find(R"({"done":)"), 0u);  // keys in order
      out.emplace_back(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
    }
    return out;
  }

  FakeChatServer server_;
  std::map<std::string, std::string> wholes_;
  std::vector<Json> progress_;
};

TEST_F(StagedImages, RepliesWithoutStagedPicturesComeBackUnchanged) {
  // None of these holds an entry with a "ref" and a chunk count: no list at all, a string in its
  // place, a list with an inline picture and a number, and a reply that is not even an object. Not
  // even a starting progress event may be sent for them.
  const Json cases[] = {
      Json{{"text", "no pictures"}},
      Json{{"images", "not a list"}},
      Json{{"images", Json::array({Json{{"mimeType", "image/png"}, {"data", "AAAA"}}, 3})}},
      Json::array({1, 2}),
  };
  for (const Json& reply : cases) {
    auto out = fetch(reply);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, reply);
  }
  EXPECT_TRUE(server_.exchanges.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(server_.staged_sets.empty());
}

TEST_F(StagedImages, TwoPicturesReportProgressAndReplaceTheirEntries) {
  Json inline_picture = {{"mimeType", "image/gif"}, {"data", "R0lG"}, {"extra", 1}};
  // Without a "mimeType" the finished entry gets "image/jpeg", as the expected reply below shows.
  Json no_mime = stage("b", 3);
  no_mime.erase("mimeType");
  // A chunk count that is not a number keeps this entry from being downloaded. It stays in the
  // list as it is and adds nothing to the total of 6.
  Json odd = {{"ref", "c"}, {"chunks", "three"}};
  Json reply = reply_with(Json::array({stage("a", 3), inline_picture, no_mime, odd}));
  // A downloaded entry is rebuilt with only "mimeType" and "data", so this member must vanish,
  // while the inline picture keeps its "extra".
  reply["images"][0]["other"] = "dropped";

  auto out = fetch(reply);
  ASSERT_TRUE(out) << out.error();
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Each picture reports the count so far when it starts and then once per chunk. The second {3,
  // 6} is therefore the start of picture "b", not a repeated chunk.
  EXPECT_EQ(progress(),
            (std::vector<P>{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
  Json want = reply;
  want["images"] =
      Json::array({Json{{"mimeType", "image/png"}, {"data", wholes_["a"]}}, inline_picture,
                   Json{{"mimeType", "image/jpeg"}, {"data", wholes_["b"]}}, odd});
  // Comparing the dumped text also checks the order of the members.
  EXPECT_EQ(out->dump(), want.dump());
  ASSERT_EQ(server_.exchanges.size(), 2u);
  for (const auto& ex : server_.exchanges) {
    EXPECT_EQ(ex.deadline_ms, 120'000u);
    EXPECT_EQ(ex.surbs, 64u);
    for (const Json& r : ex.requests)
      EXPECT_TRUE(fakes::is_envelope(r, "image.chunk", {"ref", "seq"}));
  }
  EXPECT_TRUE(server_.staged_sets.empty());
}

// The 20 chunks are asked for as 8, 8 and 4, and a new pass starts only where the last one ended.
TEST_F(StagedImages, LargePicturesGoInPassesOfEight) {
  auto out = fetch(reply_with(Json::array({stage("big", 20)})));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(server_.exchanges.size(), 3u);
  EXPECT_EQ(server_.seqs(0), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(server_.seqs(1), (std::vector<std::uint64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(server_.seqs(2), (std::vector<std::uint64_t>{16, 17, 18, 19}));
  EXPECT_EQ((*out)["images"][0]["data"], wholes_["big"]);
}

TEST_F(StagedImages, EmptyPictureAndTheLengthCheck) {
  // A picture of zero chunks is complete at once: it reports progress a single time, makes no
  // exchange and yields empty data.
  Json empty = {{"ref", "z"}, {"chunks", 0}};
  auto out = fetch(reply_with(Json::array({empty})));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["images"][0].dump(), R"({"mimeType":"image/jpeg","data":""})");
  EXPECT_EQ(progress_.size(), 1u);
  EXPECT_TRUE(server_.exchanges.empty());

  // With "bytes" announced, the same empty picture must fail, since 0 bytes arrived and 10 were
  // promised.
  empty["bytes"] = 10;
  EXPECT_EQ(fetch(reply_with(Json::array({empty}))).error(),
            "image download incomplete (0 of 10 bytes)");

  // Here both chunks arrive, "w0" and "w1", but their 4 bytes miss the announced 99. A wrong
  // length is a final failure and saves nothing for a retry.
  Json wrong = stage("w", 2);
  wrong["bytes"] = 99;
  EXPECT_EQ(fetch(reply_with(Json::array({wrong}))).error(),
            "image download incomplete (4 of 99 bytes)");
  EXPECT_TRUE(server_.staged_sets.empty());
}

// A pass times out after five of eight chunks; Retry asks only for what is
// missing, and again for pictures finished before the interrupted one.
TEST_F(StagedImages, InterruptedPassIsSavedAndRetryResumesIt) {
  Json reply = reply_with(Json::array({stage("first", 2), stage("second", 8)}));
  // Chunks 5, 6 and 7 of "second" are dropped. The fake still delivers 0 to 4 before it ends the
  // exchange with the time-out text, so those five slots are filled.
  server_.script = [](const Json& r, std::size_t) {
    return r["ref"] == "second" && r["seq"].get<int>() >= 5 ? Act::kDrop : Act::kAnswer;
  };
  auto out = fetch(reply, "session-7");
  EXPECT_EQ(out.error(),
            "image download interrupted: upload timed out — reconnecting on the next attempt — "
            "Retry resumes it");
  ASSERT_EQ(server_.staged_sets.size(), 1u);
  StagedDownload saved = server_.staged_sets[0];
  EXPECT_EQ(saved.key, "session-7");
  EXPECT_EQ(saved.reply, reply);
  // The finished picture has an entry in the cache but no chunks in it, which is why the retry
  // asks for its chunks 0 and 1 again.
  EXPECT_TRUE(saved.chunk_cache.at("first").empty());
  const auto& slots = saved.chunk_cache.at("second");
  ASSERT_EQ(slots.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(slots[i].has_value(), i < 5) << i;

  server_.script = nullptr;
  // staged_sets is left alone here, so the final size of 1 shows that the successful retry saved
  // nothing new.
  server_.exchanges.clear();
  progress_.clear();
  auto resumed = run_task(finish_staged_download(saved, sink(), server_, server_.address));
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(server_.exchanges.size(), 2u);
  EXPECT_EQ(server_.seqs(0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(server_.seqs(1), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(server_.exchanges[1].requests[0]["ref"], "second");
  EXPECT_EQ((*resumed)["images"][1]["data"], wholes_["second"]);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The total is 2 + 8 = 10. After the first picture's 2 chunks, the second starts with its 5
  // saved ones already counted, so progress jumps from 2 to 7.
  EXPECT_EQ(progress(),
            (std::vector<P>{{0, 10}, {1, 10}, {2, 10}, {7, 10}, {8, 10}, {9, 10}, {10, 10}}));
  EXPECT_EQ(server_.staged_sets.size(), 1u);
}

TEST_F(StagedImages, CancelledPassIsAnInterruption) {
  server_.script = [](const Json&, std::size_t) { return Act::kCancel; };
  // The cancel text itself ends with a hint about Retry and the download adds its own, hence the
  // doubled wording. The state is saved although not one chunk arrived.
  EXPECT_EQ(fetch(reply_with(Json::array({stage("p", 3)}))).error(),
            "image download interrupted: cancelled — Retry resumes the download — Retry resumes "
            "it");
  EXPECT_EQ(server_.staged_sets.size(), 1u);
}

TEST_F(StagedImages, RefusedChunkFailsWithoutSavingAnything) {
  Json entry = stage("gone", 3);
  server_.images.erase("gone");  // the server no longer knows the picture
  EXPECT_EQ(fetch(reply_with(Json::array({entry}))).error(),
            "image download failed: request rejected: unknown image chunk");
  EXPECT_TRUE(server_.staged_sets.empty());

  // The first failure ends the call: later pictures are not fetched.
  server_.exchanges.clear();
  // Chunk 1 of "x" is refused, so the single exchange counted below is the one for "x" and none
  // was made for "y".
  server_.script = [](const Json& r, std::size_t) {
    return r["seq"] == 1 ? Act::kRefuse : Act::kAnswer;
  };
  EXPECT_EQ(fetch(reply_with(Json::array({stage("x", 2), stage("y", 2)}))).error(),
            "image download failed: request rejected: unknown image chunk");
  EXPECT_EQ(server_.exchanges.size(), 1u);
  EXPECT_TRUE(server_.staged_sets.empty());
}

// Replies that store nothing leave the chunk missing; after a few such passes
// the download ends and keeps what arrived for Retry.
TEST_F(StagedImages, ChunksThatNeverArriveEndTheDownload) {
  for (Act act : {Act::kWrongSeq, Act::kNoData}) {
    // Both rounds share one server, so the records must be emptied for the counts and the index 0
    // below to refer to this round.
    server_.exchanges.clear();
    server_.staged_sets.clear();
    Json entry = stage("s", 4);
    server_.script = [act](const Json& r, std::size_t) {
      return r["seq"] == 2 ? act : Act::kAnswer;
    };
    auto out = fetch(reply_with(Json::array({entry})), "free", {.max_idle_passes = 3});
    // The number in the text is the zero-based "seq" of the missing chunk, followed by the
    // picture's chunk count.
    EXPECT_EQ(out.error(), "image chunk 2/4 never arrived");
    EXPECT_EQ(server_.exchanges.size(), 4u);  // one pass with progress, three without
    ASSERT_EQ(server_.staged_sets.size(), 1u);
    const auto& slots = server_.staged_sets[0].chunk_cache.at("s");
    EXPECT_TRUE(slots[0] && slots[1] && !slots[2] && slots[3]);
  }
}

TEST_F(StagedImages, PassesThatMakeProgressAreNotLimited) {
  // Each pass brings one new chunk and malformed replies for the rest.
  Json entry = stage("slow", 12);
  // Exchange n answers only chunk n, so each of the twelve passes stores exactly one. With a limit
  // of one idle pass, the download succeeds only if passes that stored something are not counted
  // as idle.
  server_.script = [](const Json& r, std::size_t ex) {
    return r["seq"].get<std::size_t>() == ex ? Act::kAnswer : Act::kNoData;
  };
  auto out = fetch(reply_with(Json::array({entry})), "free", {.max_idle_passes = 1});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(server_.exchanges.size(), 12u);
  EXPECT_EQ((*out)["images"][0]["data"], wholes_["slow"]);
}

TEST_F(StagedImages, ServerFiguresAboveTheLimitsAreRefused) {
  // Announced figures are checked before any exchange or progress event: 11 chunks against a limit
  // of 10, then 2 to the power of 62 bytes against 100.
  StagedLimits limits{.max_chunks = 10, .max_bytes = 100, .max_idle_passes = 4};
  Json many = {{"ref", "m"}, {"chunks", 11}};
  EXPECT_EQ(fetch(reply_with(Json::array({many})), "free", limits).error(),
            "image download failed: the server staged 11 chunks for one picture, above the limit "
            "of 10");
  Json huge = {{"ref", "h"}, {"chunks", 1}, {"bytes", std::uint64_t{1} << 62}};
  EXPECT_EQ(fetch(reply_with(Json::array({huge})), "free", limits).error(),
            fmt::format("image download failed: the server announced {} bytes for one picture, "
                        "above the limit of 100",
                        std::uint64_t{1} << 62));
  EXPECT_TRUE(server_.exchanges.empty());
  EXPECT_TRUE(progress_.empty());

  // Without "bytes" the chunks themselves are bounded.
  server_.images["g"] = {std::string(60, 'a'), std::string(60, 'b')};
  Json grows = {{"ref", "g"}, {"chunks", 2}};
  EXPECT_EQ(fetch(reply_with(Json::array({grows})), "free", limits).error(),
            "image download failed: the picture's chunks exceed the limit of 100 bytes");
  EXPECT_TRUE(server_.staged_sets.empty());
}

}  // namespace
}  // namespace tolvenmark::documents
