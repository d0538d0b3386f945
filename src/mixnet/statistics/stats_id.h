// The client's statistics id, derived from its identity key.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "mixnet/packets/keys.h"

namespace tolvenmark::mixnet::statistics {

// SHA-256 over prefix then key, as 64 lower-case hex digits.
std::string generate_stats_id(common::ByteSpan prefix, std::string_view key);
std::string generate_client_stats_id(const packets::ed25519::PublicKey& identity_public_key);

}  // namespace tolvenmark::mixnet::statistics
