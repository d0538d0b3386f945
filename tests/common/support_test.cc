// Byte helpers, the error chain and the log capture.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/error.h"
#include "common/log.h"

namespace tolvenmark::common {
namespace {

TEST(Bytes, ConstantTimeEqual) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  // d is a prefix of a, so differing lengths must compare unequal even though every shared byte
  // agrees.
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Bytes, SecureWipeZeroes) {
  std::array<std::uint8_t, 16> secret;
  // A non-zero fill gives the check meaning: bytes the wipe missed would still read 0xaa.
  secret.fill(0xaa);
  secure_wipe(secret.data(), secret.size());
  for (auto v : secret)
    EXPECT_EQ(v, 0);
}

// The worked example of the error pattern.
struct ExampleError {
  enum class Kind { kUnreadable };
  Kind kind;
  std::string path;
  // Empty ends the chain, and describe then gives the message alone, without a trailing colon.
  std::optional<ErrorSource> source;
  std::string message() const { return "could not read " + path; }
};

TEST(Error, DescribeFollowsSourceChain) {
  // Three texts deep: describe joins them outermost first, with a colon and space between.
  ExampleError e{ExampleError::Kind::kUnreadable, "wallet.json",
                 ErrorSource("bad envelope", ErrorSource("Invalid symbol"))};
  EXPECT_EQ(describe(e), "could not read wallet.json: bad envelope: Invalid symbol");
  ExampleError bare{ExampleError::Kind::kUnreadable, "x", std::nullopt};
  EXPECT_EQ(describe(bare), "could not read x");
  EXPECT_EQ(ErrorSource::from(bare).text(), "could not read x");
}

TEST(Log, CaptureSeesEveryLevelWhileFilterHoldsConsole) {
  log::init(log::Level::kWarn);
  log::CapturedLines captured;
  log::warn("[wallet] {} is unreadable", "wallet.json");
  // Debug lies below the kWarn level set above, yet the capture must still hold this line.
  log::debug("[mixnet] {}", 7);
  EXPECT_TRUE(captured.contains(log::Level::kWarn, "[wallet] wallet.json is unreadable"));
  EXPECT_TRUE(captured.contains(log::Level::kDebug, "[mixnet] 7"));
  // The same text under another level must not match.
  EXPECT_FALSE(captured.contains(log::Level::kInfo, "[mixnet] 7"));
}

}  // namespace
}  // namespace tolvenmark::common
