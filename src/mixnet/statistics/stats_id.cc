/*
 * Derives a stable id by hashing a fixed prefix together with the identity key's base58 text, not
 * its raw bytes, so changing either one changes every id.
 */
#include "mixnet/statistics/stats_id.h"

#include "common/hex.h"
#include "crypto/sha2.h"

namespace tolvenmark::mixnet::statistics {

std::string generate_stats_id(common::ByteSpan prefix, std::string_view key) {
  auto digest = crypto::sha256({prefix, common::as_bytes(key)});
  return common::hex_encode(digest);
}

std::string generate_client_stats_id(const packets::ed25519::PublicKey& identity_public_key) {
  return generate_stats_id(common::as_bytes("client_stats_id"),
                           identity_public_key.to_base58_string());
}

}  // namespace tolvenmark::mixnet::statistics
