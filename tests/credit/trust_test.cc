// The flagged-server set and the server-key cache.
#include "credit/trust.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tolvenmark::credit {
namespace {

// Flags one server twice and checks that the flag holds, that names are compared exactly and that
// just the first reason is logged, then plants a key entry in the shared cache and checks that
// forgetting the server removes it.
TEST(TrustTest, FlaggingIsByteExactAndLogsOnce) {
  common::log::CapturedLines lines;
  EXPECT_FALSE(is_flagged("srv-a"));
  flag_server("srv-a", "overcharged");
  flag_server("srv-a", "invalid share");
  EXPECT_TRUE(is_flagged("srv-a"));
  EXPECT_FALSE(is_flagged("srv-a "));
  // The text searched for leaves out the reason, so a line logged for the second reason would
  // raise the count to 2.
  int count = 0;
  for (const auto& l : lines.lines())
    count += l.text.find("[trust] flagged srv-a") != std::string::npos;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(lines.contains(common::log::Level::kError,
                             "[trust] flagged srv-a as dishonest: overcharged — refusing further "
                             "money ops to it this run"));
}

TEST(TrustTest, ForgetKeys) {
  forget_keys("nobody");  // no entry: nothing happens
  {
    // The block ends before forget_keys runs, so this test never calls it with the cache mutex
    // held.
    auto& t = keys_cache();
    std::lock_guard l(t.mutex);
    t.value["srv"] = {1700000000u, nlohmann::ordered_json{{"keys", 1}}};
  }
  forget_keys("srv");
  auto& t = keys_cache();
  std::lock_guard l(t.mutex);
  EXPECT_FALSE(t.value.contains("srv"));
}

}  // namespace
}  // namespace tolvenmark::credit
