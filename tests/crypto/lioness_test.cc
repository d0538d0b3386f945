// Lioness: round trips, the block-size rule, and a check against an
// independent computation with Python's hashlib and cryptography.
#include "crypto/lioness.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::to_hex;

// The factor 7 is odd, so the values mod 256 do not repeat within 192 steps. All key bytes differ,
// and a mix-up of the four round keys would show in the output.
Array<192> test_key() {
  Array<192> k;
  for (int i = 0; i < 192; ++i)
    k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

TEST(Lioness, RoundTripsAndChangesEveryPart) {
  // 33 is the shortest length accepted; it leaves a right part of one byte after the 32-byte left
  // part.
  for (std::size_t len : {33u, 64u, 386u, 2065u}) {
    common::Bytes block = testing::pattern(len);
    const common::Bytes original = block;
    ASSERT_TRUE(lioness::encrypt(test_key(), block).has_value());
    EXPECT_FALSE(std::equal(block.begin(), block.begin() + 32, original.begin()));
    EXPECT_FALSE(std::equal(block.begin() + 32, block.end(), original.begin() + 32));
    ASSERT_TRUE(lioness::decrypt(test_key(), block).has_value());
    EXPECT_EQ(block, original);
  }
}

TEST(Lioness, BlockMustExceed32Bytes) {
  for (std::size_t len : {0u, 1u, 32u}) {
    common::Bytes block(len, 5);
    auto r = lioness::encrypt(test_key(), block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::kLionessBlockTooSmall);
    EXPECT_EQ(r.error().message(), "Lioness block size must exceed 32 bytes.");
    // A refused block must come back untouched, since the cipher otherwise works in place.
    EXPECT_EQ(block, common::Bytes(len, 5));
    EXPECT_FALSE(lioness::decrypt(test_key(), block).has_value());
  }
}

TEST(Lioness, MatchesPythonReference) {
  ASSERT_TRUE(testing::tool_available("python3"));
  // The script splits the key 32 + 64 + 32 + 64. Rounds one and three encrypt R under L xor a
  // short key; rounds two and four fold a keyed hash of the new R into L, so their order matters.
  // The 16 zero bytes are ChaCha20's counter and nonce.
  constexpr const char* kScript = R"PY(
import sys, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
key = bytes.fromhex(sys.argv[1]); block = bytearray(bytes.fromhex(sys.argv[2]))
k1, k2, k3, k4 = key[0:32], key[32:96], key[96:128], key[128:192]
def xor(a, b): return bytes(x ^ y for x, y in zip(a, b))
def stream(k, data):
    return Cipher(algorithms.ChaCha20(k, bytes(16)), None).encryptor().update(data)
def h(k, data): return hashlib.blake2b(data, key=k, digest_size=32).digest()
L, R = bytes(block[:32]), bytes(block[32:])
R = stream(xor(L, k1), R)
L = xor(L, h(k2, R))
R = stream(xor(L, k3), R)
L = xor(L, h(k4, R))
print((L + R).hex())
)PY";
  testing::TempFile script(common::as_bytes(kScript));
  for (std::size_t len : {33u, 100u, 2065u}) {
    common::Bytes block = testing::pattern(len);
    // This must run before encrypt, which overwrites the plaintext passed here.
    auto expected =
        testing::run("python3 " + script.path() + " " + to_hex(test_key()) + " " + to_hex(block));
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(lioness::encrypt(test_key(), block).has_value());
    EXPECT_EQ(to_hex(block), *expected) << len;
  }
}

}  // namespace
}  // namespace tolvenmark::crypto
