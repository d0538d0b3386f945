/*
 * Checks that rand_hex turns a byte count into twice as many lower-case hex digits, fresh on each
 * call.
 */
#include "common/rand_hex.h"

#include <gtest/gtest.h>

namespace tolvenmark::common {
namespace {

TEST(RandHexTest, LowerCaseDigitsOfFreshBytes) {
  EXPECT_EQ(rand_hex(0), "");
  auto h = rand_hex(8);
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(rand_hex(16), rand_hex(16));
}

}  // namespace
}  // namespace tolvenmark::common
