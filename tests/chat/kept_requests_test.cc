// The kept paid requests: their file, its earlier forms, the bound on what is
// promised, and letting go.
#include <gtest/gtest.h>

#include "chat/kept_requests.h"
#include "wallet/support.h"

namespace tolvenmark::chat {
namespace {

// The counter is the figure that promised() measures from. With the text left at "q", two requests
// built here differ in their counter alone, so comparing whole requests tells which one was kept.
Json request(std::uint64_t counter, std::string text = "q") {
  return Json{{"v", 1}, {"kind", "chat"}, {"messages", text}, {"counter", counter}};
}

class KeptRequestsTest : public ::testing::Test {
 protected:
  // Probes t1 to t10 by name within session "s", with no key to fall back on. Unnamed entries and
  // those of other sessions are therefore passed over, and the order is that of the probe and not
  // that of the file.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const char* turn : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"})
      if (auto k = find_request(tmp.path(), turn, "s", ""))
        out.push_back(k->key);
    return out;
  }

  tolvenmark::testing::ScopedMemoryKeyring ring;
  tolvenmark::testing::TempDir tmp;
};

TEST(KeptRequestsFile, ReadsEarlierFormsAndItsOwn) {
  const Json r = request(3);
  // The earliest form is a single bare object with no list around it. It comes back as a list of
  // one, with an empty turn because that form had none.
  auto old = internal::read_pending_chat(Json{{"key", "s:k"}, {"request", r}}.dump());
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (std::vector<KeptTurn>{{"s:k", "", r}}));
  // The mark of the last form is read and dropped.
  auto marked = internal::read_pending_chat(
      R"({"kept": [{"key": "s:a", "turn": "t1", "request": {"counter": 3}, "overtaken": true}]})");
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, (std::vector<KeptTurn>{{"s:a", "t1", Json{{"counter", 3}}}}));
  // One entry carries a name and a newest counter and the other has neither, so the round trip
  // covers the optional members both set and left at their defaults.
  const std::vector<KeptTurn> two{{"s:a", "t1", r, 40}, {"s:b", "", r}};
  EXPECT_EQ(internal::read_pending_chat(internal::pending_chat_text(two)), two);
  // Each text is valid JSON with one thing of the wrong type or range. The "overtaken" mark is
  // dropped when read, yet a number in its place still refuses the whole text, as does a negative
  // "newest".
  for (const char* bad : {R"({"key": 1, "request": {}})", R"({"kept": {}})",
                          R"({"kept": [{"key": "k", "turn": 2, "request": {}}]})",
                          R"({"kept": [{"key": "k", "request": {}, "overtaken": 1}]})",
                          R"({"kept": [{"key": "k", "request": {}, "newest": -1}]})", "[]"})
    EXPECT_FALSE(internal::read_pending_chat(bad)) << bad;
}

// The request's counter is 10 and the server keeps 16. A newest of 25 is 15 past it and the
// promise holds; 26 is 16 past it and the promise is gone. The rows 0 and 3 lie below the counter,
// where a plain unsigned subtraction would wrap to a huge distance and wrongly break the promise.
TEST(KeptRequestsFile, APromiseHoldsWhileFewerCountersThanTheServerKeepsWereUsedSince) {
  struct Case {
    std::uint64_t newest;
    bool promised;
  } cases[] = {{0, true},
               {3, true},
               {10, true},
               {10 + kServerKeptCounters - 1, true},
               {10 + kServerKeptCounters, false},
               {1'000, false}};
  for (const auto& c : cases)
    EXPECT_EQ(promised(KeptTurn{"s:k", "t", request(10), c.newest}), c.promised) << c.newest;
  EXPECT_FALSE(promised(KeptTurn{"s:k", "t", Json::object(), 5}));  // no counter to go by
  // The rows above are mostly computed from this constant and would move with it, so its value is
  // pinned separately.
  EXPECT_EQ(kServerKeptCounters, 16u);
}

TEST_F(KeptRequestsTest, OneRequestPerQuestionAndTheOldestGoBeyondTheBound) {
  ASSERT_TRUE(keep_request(tmp.path(), {"s:a", "t1", request(1)}));
  // The same question asked anew takes its place, by name or by key.
  ASSERT_TRUE(keep_request(tmp.path(), {"s:b", "t1", request(2)}));
  // This one matches by key, and its empty turn replaces the name too. That is why "t1" finds
  // nothing afterwards while "s:b" finds the newest request.
  ASSERT_TRUE(keep_request(tmp.path(), {"s:b", "", request(3)}));
  EXPECT_FALSE(find_request(tmp.path(), "t1", "s", ""));
  EXPECT_EQ(find_request(tmp.path(), "", "s", "s:b")->request, request(3));
  // Found by name only within its session.
  ASSERT_TRUE(keep_request(tmp.path(), {"s:c", "t2", request(4)}));
  EXPECT_FALSE(find_request(tmp.path(), "t2", "other", ""));
  EXPECT_EQ(find_request(tmp.path(), "t2", "s", "")->key, "s:c");
  // With the unnamed s:b and with s:c already kept, these eight make ten. Eight stay, so the two
  // oldest have to go, and s:c is missing from the names listed below.
  for (int i = 3; i <= 10; ++i)
    ASSERT_TRUE(keep_request(tmp.path(), {"s:" + std::to_string(i), "t" + std::to_string(i),
                                          request(static_cast<std::uint64_t>(i) + 10)}));
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"s:3", "s:4", "s:5", "s:6", "s:7", "s:8", "s:9", "s:10"}));
  // Sealed: no question text, no counter in the file.
  const std::string sealed = tolvenmark::testing::read_file(tmp.path() / kPendingChatFile);
  // The member name "counter" would stand in the file if the JSON were written in the clear.
  EXPECT_EQ(sealed.find("counter"), std::string::npos);
}

TEST_F(KeptRequestsTest, CountersUsedSinceBoundThePromiseOfTheirSessionOnly) {
  // Both requests use counter 5, but their keys belong to sessions "s" and "x". A bound set for
  // one must leave the other's promise alone, although the numbers would fit both.
  ASSERT_TRUE(keep_request(tmp.path(), {"s:a", "t1", request(5)}));
  ASSERT_TRUE(keep_request(tmp.path(), {"x:a", "t2", request(5)}));
  ASSERT_TRUE(bound_requests(tmp.path(), "s", 5));  // its own counter: nothing used since
  EXPECT_TRUE(promised(*find_request(tmp.path(), "t1", "s", "")));
  // 5 + 16 = 21 is exactly as many counters past the request as the server keeps, the first figure
  // at which the promise fails.
  ASSERT_TRUE(bound_requests(tmp.path(), "s", 5 + kServerKeptCounters));
  ASSERT_TRUE(bound_requests(tmp.path(), "s", 7));  // an older figure changes nothing
  EXPECT_EQ(find_request(tmp.path(), "t1", "s", "")->newest, 5 + kServerKeptCounters);
  EXPECT_FALSE(promised(*find_request(tmp.path(), "t1", "s", "")));
  EXPECT_TRUE(promised(*find_request(tmp.path(), "t2", "x", "")));
}

TEST_F(KeptRequestsTest, LettingGoByKeyByQuestionsAndAll) {
  ASSERT_TRUE(keep_request(tmp.path(), {"s:a", "t1", request(1)}));
  ASSERT_TRUE(keep_request(tmp.path(), {"s:b", "t2", request(2)}));
  ASSERT_TRUE(keep_request(tmp.path(), {"x:c", "t3", request(3)}));
  ASSERT_TRUE(keep_request(tmp.path(), {"s:d", "", request(4)}));
  ASSERT_TRUE(let_go_request(tmp.path(), "s:a"));
  // A key that is not in the file is a success, so a caller may let go of the same request twice.
  ASSERT_TRUE(let_go_request(tmp.path(), "s:none"));
  EXPECT_FALSE(find_request(tmp.path(), "t1", "s", "s:a"));
  // Names are matched in every session here, unlike in find_request, so x:c goes as well. "t9"
  // matches nothing and adds no key to the answer. The empty name must not match the unnamed s:d,
  // or a blank entry in the list would drop every request kept without a name.
  auto gone = let_go_turns(tmp.path(), {"t2", "t3", "t9", ""});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (std::vector<std::string>{"s:b", "x:c"}));
  EXPECT_FALSE(find_request(tmp.path(), "t2", "s", "s:b"));
  EXPECT_TRUE(find_request(tmp.path(), "", "s", "s:d"));
  ASSERT_TRUE(let_go_all(tmp.path()));
  // The file itself is gone, not just emptied.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kPendingChatFile));
  EXPECT_FALSE(find_request(tmp.path(), "", "s", "s:d"));
  ASSERT_TRUE(let_go_request(tmp.path(), "s:d"));  // nothing kept is no failure
}

// A file that cannot be opened is said on standard error, found empty, and a
// request kept over it stands alone; one that cannot be written is a failure.
TEST_F(KeptRequestsTest, AnUnreadableOrUnwritableFileIsToldAndNotSilent) {
  tolvenmark::testing::write_file(tmp.path() / kPendingChatFile, "not sealed");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(find_request(tmp.path(), "t1", "s", "s:a"));
  // Looking up answers "nothing" over an unreadable file, but letting go reports failure, since
  // the entry cannot be shown to have left.
  EXPECT_FALSE(let_go_request(tmp.path(), "s:a"));
  ASSERT_TRUE(keep_request(tmp.path(), {"s:a", "t1", request(1)}));
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("the kept paid requests cannot be read"), std::string::npos) << told;
  EXPECT_TRUE(find_request(tmp.path(), "t1", "s", ""));

  std::filesystem::path temp = tmp.path() / kPendingChatFile;
  temp += ".tmp";
  // A directory now occupies the name the writer uses for its temporary file, so writing fails
  // before the real file is replaced. The last check of this test relies on that order: t1 is
  // still found.
  std::filesystem::create_directory(temp);
  ::testing::internal::CaptureStderr();
  auto kept = keep_request(tmp.path(), {"s:b", "t2", request(2)});
  told = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kept);
  EXPECT_NE(told.find("the kept paid requests could not be written"), std::string::npos) << told;
  EXPECT_TRUE(find_request(tmp.path(), "t1", "s", ""));  // the file as it was
}

}  // namespace
}  // namespace tolvenmark::chat
