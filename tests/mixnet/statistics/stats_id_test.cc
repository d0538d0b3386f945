/*
 * Checks that statistics ids are the lowercase hex SHA-256 of a prefix joined to a base58 public
 * key, with the sha256sum program as an independent second opinion.
 */
#include "mixnet/statistics/stats_id.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/hex.h"

namespace tolvenmark::mixnet::statistics {
namespace {

packets::ed25519::PublicKey key_from_hex(std::string_view hex) {
  auto bytes = common::hex_decode(hex);
  auto key = packets::ed25519::PublicKey::from_bytes(*bytes);
  EXPECT_TRUE(key);
  return *key;
}

// The digest as the system's own sha256sum computes it.
std::string sha256sum_of(const std::string& text) {
  // printf '%s' adds no newline, which would change the digest. The single quotes fit the texts
  // used here, which are letters, digits and underscores.
  std::string cmd = "printf '%s' '" + text + "' | sha256sum";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  std::string out;
  if (p && fgets(buf, sizeof buf, p))
    out = buf;
  if (p)
    pclose(p);
  // sha256sum prints 64 hex digits and then a file name, which is cut off.
  return out.substr(0, 64);
}

TEST(StatsId, ClientIdIsSha256OfPrefixAndBase58Key) {
  // RFC 8032 test keys 1 and 2.
  auto key1 = key_from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto key2 = key_from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

  std::string id = generate_client_stats_id(key1);
  EXPECT_EQ(id, sha256sum_of("client_stats_id" + key1.to_base58_string()));
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(generate_client_stats_id(key1), id);
  EXPECT_NE(generate_client_stats_id(key2), id);
}

// Both splits of abc hash alike, so the boundary between prefix and key leaves no trace in the id.
TEST(StatsId, PrefixAndKeyAreJoinedWithNothingBetween) {
  EXPECT_EQ(generate_stats_id(common::as_bytes("ab"), "c"), sha256sum_of("abc"));
  EXPECT_EQ(generate_stats_id(common::as_bytes("ab"), "c"),
            generate_stats_id(common::as_bytes("a"), "bc"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics
