/*
 * Runs format_byte_size over one table and compares whole strings, pinning the step of 1024, two
 * rounded decimals and signs that leave the choice of prefix unchanged: 40000000 / 1048576 is
 * 38.147, hence "38.15 MiB", and -1024 mirrors 1024.
 */
#include "common/byte_size.h"

#include <gtest/gtest.h>

namespace tolvenmark::common {
namespace {

TEST(ByteSize, BinaryPrefixesWithTwoDecimals) {
  struct Case {
    double amount;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.00 B"},
      {0.5, "0.50 B"},
      {-1, "-1.00 B"},
      {1000, "1000.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 kiB"},
      {-1024, "-1.00 kiB"},
      {999999, "976.56 kiB"},
      {40000000, "38.15 MiB"},
      {-2097152, "-2.00 MiB"},
      {1099511627776.0, "1.00 TiB"},
      {9223372036854775807.0, "8.00 EiB"},
      // The largest prefix is Y; beyond it the number simply grows.
      {1208925819614629174706176.0 * 2048, "2048.00 YiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_byte_size(c.amount), c.text) << c.amount;
}

}  // namespace
}  // namespace tolvenmark::common
