// The secret containers: wiping on move and release, and no printing form.
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

TEST(Secret, MovesLeaveTheSourceWipedAndCopiesCompareEqual) {
  Array<4> raw = {1, 2, 3, 4};
  SecretArray<4> a(raw);
  SecretArray<4> copy = a;
  EXPECT_TRUE(copy == a);
  SecretArray<4> moved = std::move(a);
  EXPECT_TRUE(moved == copy);
  // A moved-from fixed-size array still has four readable bytes, so the wipe shows as zeros,
  // whereas the SecretBytes below ends up with size 0.
  EXPECT_EQ(testing::to_hex(a.span()), "00000000");

  SecretBytes s{common::ByteSpan(raw)};
  SecretBytes s2 = std::move(s);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(testing::to_hex(s2.span()), "01020304");
  // wipe() clears the contents but keeps the length, hence eight hex digits and not an empty
  // string.
  s2.wipe();
  EXPECT_EQ(testing::to_hex(s2.span()), "00000000");
}

TEST(Secret, PrintsNothingOfItsBytes) {
  SecretArray<4> a(Array<4>{0xde, 0xad, 0xbe, 0xef});
  const Array<4> raw = {0xde, 0xad, 0xbe, 0xef};
  SecretBytes b{common::ByteSpan(raw)};
  std::ostringstream os;
  os << a << b;
  EXPECT_EQ(os.str(), "<secret><secret>");
  // GoogleTest prints values this way in failed assertions, so the bytes must stay out of that
  // path too.
  EXPECT_EQ(::testing::PrintToString(a), "<secret>");
  EXPECT_EQ(::testing::PrintToString(b), "<secret>");
}

}  // namespace
}  // namespace tolvenmark::crypto
