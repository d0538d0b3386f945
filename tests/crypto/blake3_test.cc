// BLAKE3 in all modes against Debian's b3sum, on lengths that cross block,
// chunk and tree boundaries; HMAC and HKDF over BLAKE3 built from b3sum too.
#include "crypto/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "test_util.h"

namespace tolvenmark::crypto {
namespace internal {
void blake3_limit_simd(int level);
}
namespace {

using testing::pattern;
using testing::run;
using testing::TempFile;
using testing::to_hex;

constexpr std::size_t kLengths[] = {0,    1,    63,   64,   65,    1023,  1024,
                                    1025, 2048, 2413, 3073, 31744, 102400};
constexpr std::string_view kContext = "tolvenmark 2026-12-15 test context";

class Blake3Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::tool_available("b3sum")) << "b3sum is needed"; }

  static std::string b3sum(common::ByteSpan data,
                           const std::string& flags,
                           const std::string& stdin_path = "") {
    TempFile file(data);
    std::string cmd = "b3sum --no-names " + flags + " " + file.path();
    if (!stdin_path.empty())
      cmd += " < " + stdin_path;
    auto out = run(cmd);
    EXPECT_TRUE(out.has_value()) << cmd;
    return out.value_or("");
  }

  static Array<32> b3sum_bytes(common::ByteSpan data) {
    return testing::hex_array<32>(b3sum(data, ""));
  }
};

TEST_F(Blake3Test, ReferenceEmptyInput) {
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(Blake3Test, AllModesMatchB3sum) {
  Array<32> key;
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(0x40 + i);
  TempFile key_file(key);
  for (std::size_t len : kLengths) {
    SCOPED_TRACE(len);
    common::Bytes data = pattern(len);
    EXPECT_EQ(to_hex(blake3(data)), b3sum(data, ""));
    EXPECT_EQ(to_hex(blake3_keyed(key, data)), b3sum(data, "--keyed", key_file.path()));
    EXPECT_EQ(to_hex(blake3_derive_key(kContext, data)),
              b3sum(data, "--derive-key '" + std::string(kContext) + "'"));
    // Long output: several root blocks.
    common::Bytes xof(131);
    Blake3().update(data).finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), b3sum(data, "--length 131"));
  }
}

TEST_F(Blake3Test, IncrementalUpdatesAndSeekAgree) {
  common::Bytes data = pattern(5000);
  Blake3 h;
  // Odd split points, including ones that end exactly on a chunk boundary.
  std::size_t cuts[] = {0, 1, 64, 1023, 1024, 1025, 3000, 4096, 5000};
  for (std::size_t i = 1; i < std::size(cuts); ++i)
    h.update(common::ByteSpan(data).subspan(cuts[i - 1], cuts[i] - cuts[i - 1]));
  EXPECT_EQ(to_hex(h.finalize()), to_hex(blake3(data)));
  // finalize() leaves the state usable.
  h.update(common::as_bytes("x"));
  data.push_back('x');
  EXPECT_EQ(to_hex(h.finalize()), to_hex(blake3(data)));

  // Wide inputs whose eight-chunk runs start at counters that are not
  // multiples of eight.
  common::Bytes wide = pattern(40000);
  for (std::size_t cut : {std::size_t{1}, std::size_t{3072}, std::size_t{5 * 1024 + 17}}) {
    Blake3 w;
    w.update(common::ByteSpan(wide).first(cut)).update(common::ByteSpan(wide).subspan(cut));
    EXPECT_EQ(to_hex(w.finalize()), to_hex(blake3(wide))) << cut;
  }

  common::Bytes all(200), tail(77);
  h.finalize_xof(all);
  h.finalize_xof(tail, 123);
  EXPECT_EQ(to_hex(common::ByteSpan(all).subspan(123)), to_hex(tail));
}

// Every instruction set the CPU has, from the portable code up, on lengths
// that end wide runs of 2..16 chunks, whole 16-chunk subtrees at aligned and
// unaligned counters, and packet sizes.
TEST_F(Blake3Test, EverySimdLevelMatchesB3sum) {
  // 4500 cut after 1031 bytes leaves a pair of chunks at counters 2 and 3;
  // 1089 and 2000 share one and fifteen blocks of a chunk and the next.
  constexpr std::size_t kWide[] = {386,   1089,  2000,  2413,  2049,          4096,  4500,  8193,
                                   16384, 16385, 17409, 33133, 33 * 1024 + 1, 50001, 200000};
  std::vector<std::string> expected;
  for (std::size_t len : kWide)
    expected.push_back(b3sum(pattern(len), ""));
  for (int level = 0; level <= 2; ++level) {
    internal::blake3_limit_simd(level);
    for (std::size_t i = 0; i < std::size(kWide); ++i) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " length " << kWide[i]);
      const common::Bytes data = pattern(kWide[i]);
      EXPECT_EQ(to_hex(blake3(data)), expected[i]);
      // A first update of one odd chunk moves every later wide run off a
      // multiple of sixteen.
      Blake3 h;
      const std::size_t cut = std::min<std::size_t>(1024 + 7, data.size());
      h.update(common::ByteSpan(data).first(cut)).update(common::ByteSpan(data).subspan(cut));
      EXPECT_EQ(to_hex(h.finalize()), expected[i]);
    }
    common::Bytes xof(131);
    Blake3().update(pattern(1025)).finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), b3sum(pattern(1025), "--length 131"));
  }
  internal::blake3_limit_simd(2);
}

TEST_F(Blake3Test, HmacAndHkdfOverBlake3) {
  // HMAC as RFC 2104 defines it, each hash computed by b3sum.
  auto reference_hmac = [](common::ByteSpan key, common::ByteSpan msg) {
    common::Bytes k(64, 0);
    if (key.size() > 64) {
      Array<32> hk = b3sum_bytes(key);
      std::copy(hk.begin(), hk.end(), k.begin());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    common::Bytes inner(64), outer(64);
    for (int i = 0; i < 64; ++i) {
      inner[i] = k[i] ^ 0x36;
      outer[i] = k[i] ^ 0x5c;
    }
    common::append(inner, msg);
    Array<32> ih = b3sum_bytes(inner);
    common::append(outer, ih);
    return b3sum_bytes(outer);
  };
  common::Bytes long_key = pattern(100);
  for (common::ByteSpan key :
       {common::ByteSpan{}, common::as_bytes("short key"), common::ByteSpan(long_key)}) {
    common::Bytes msg = pattern(300);
    EXPECT_EQ(to_hex(hmac_blake3(key, msg)), to_hex(reference_hmac(key, msg)));
  }

  // One-block HKDF: PRK = HMAC(salt, ikm), OKM = HMAC(PRK, info || 1), cut.
  common::Bytes salt = pattern(16);
  common::Bytes ikm = pattern(32);
  common::Bytes info = common::to_bytes(common::as_bytes("info"));
  Array<32> prk = reference_hmac(salt, ikm);
  common::Bytes t_in = info;
  t_in.push_back(1);
  Array<32> t1 = reference_hmac(prk, t_in);
  auto okm = hkdf::blake3(salt, ikm, info, 16);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_hex(okm->span()), to_hex(common::ByteSpan(t1).first(16)));
}

}  // namespace
}  // namespace tolvenmark::crypto
