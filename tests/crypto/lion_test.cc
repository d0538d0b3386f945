// Lion: argument checks, inversion, and an independent computation in
// Python (HChaCha20 written there, ChaCha20 from cryptography, BLAKE3 from
// b3sum).
#include "crypto/lion.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::to_hex;

// Checks a keyed transform that rewrites a block in place and keeps its length. The tests cover
// refused arguments, the round trip through the inverse, and equality with a Python script. That
// script splits the block into 24 left bytes and the rest, encrypts the right part with the left
// as nonce, XORs a keyed hash of the right into the left, then encrypts the right again, using
// three derived keys.
common::Bytes test_key() {
  return testing::pattern(32);
}

TEST(Lion, RefusesBadKeyAndShortBlock) {
  common::Bytes block(48, 1);
  common::Bytes short_key(31, 0);
  auto r = lion::transform(block, short_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Key length must be 32 bytes");

  common::Bytes short_block(47, 1);
  r = lion::transform(short_block, test_key());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::kInvalidMessageLength);
  EXPECT_EQ(r.error().message(), "Message length must be greater then 48 bytes");
  // A refused call must leave the caller's block as it was.
  EXPECT_EQ(short_block, common::Bytes(47, 1));

  // 48 bytes is the shortest length accepted, one more than the block refused above.
  EXPECT_TRUE(lion::transform(block, test_key()).has_value());
  EXPECT_NE(block, common::Bytes(48, 1));
}

TEST(Lion, InverseRestoresAndLabelsMatter) {
  common::Bytes block = testing::pattern(1027);
  const common::Bytes original = block;
  ASSERT_TRUE(lion::transform(block, test_key()).has_value());
  common::Bytes transformed = block;
  ASSERT_TRUE(lion::inverse_transform(block, test_key()).has_value());
  EXPECT_EQ(block, original);

  // block holds the original again, so a different result can come only from the labels. The
  // default ones are 1, 2 and 3, as in the script below, and just the third changes here.
  ASSERT_TRUE(lion::transform(block, test_key(), {1, 2, 4}).has_value());
  EXPECT_NE(block, transformed);
}

TEST(Lion, MatchesPythonReference) {
  ASSERT_TRUE(testing::tool_available("b3sum"));
  // The script takes the key and block in hex and a scratch path. b3sum reads a keyed hash's key
  // from standard input, so the data has to go through that file.
  constexpr const char* kScript = R"PY(
import sys, struct, subprocess
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
M = 0xffffffff
def rotl(v, c): return ((v << c) & M) | (v >> (32 - c))
def qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 7)
def hchacha(key, inp):
    x = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', inp))
    for _ in range(10):
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15)
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14)
    return struct.pack('<8I', *(x[0:4] + x[12:16]))
def xchacha(key, nonce, data):
    sub = hchacha(key, nonce[:16])
    return Cipher(algorithms.ChaCha20(sub, bytes(8) + nonce[16:]), None).encryptor().update(data)
def derive(ctx, material):
    return subprocess.run(['b3sum', '--raw', '--derive-key', ctx], input=material, capture_output=True, check=True).stdout
def keyed(key, data, path):
    open(path, 'wb').write(data)
    return subprocess.run(['b3sum', '--raw', '--keyed', path], input=key, capture_output=True, check=True).stdout
key = bytes.fromhex(sys.argv[1]); block = bytes.fromhex(sys.argv[2]); tmp = sys.argv[3]
k1, k2, k3 = (derive('LIONKEYS%d' % i, key) for i in (1, 2, 3))
L, R = block[:24], block[24:]
R = xchacha(k1, L, R)
L = bytes(a ^ b for a, b in zip(L, keyed(k2, R, tmp)[:24]))
R = xchacha(k3, L, R)
print((L + R).hex())
)PY";
  testing::TempFile script(common::as_bytes(kScript));
  testing::TempFile scratch({});
  // The right parts are 24, 176 and 2027 bytes: less than one 64-byte ChaCha20 block, a partly
  // filled third block, and more than one 1024-byte BLAKE3 chunk.
  for (std::size_t len : {48u, 200u, 2051u}) {
    common::Bytes block = testing::pattern(len);
    auto expected = testing::run("python3 " + script.path() + " " + to_hex(test_key()) + " " +
                                 to_hex(block) + " " + scratch.path());
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(lion::transform(block, test_key()).has_value());
    EXPECT_EQ(to_hex(block), *expected) << len;
  }
}

}  // namespace
}  // namespace tolvenmark::crypto
