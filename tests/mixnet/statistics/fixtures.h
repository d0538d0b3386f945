// Fixed inputs for the statistics tests: a recipient, OS texts and clocks.
#pragma once

#include <chrono>

#include "crypto/x25519.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/statistics/os_information.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::statistics::testing {

// Derives the public key from a secret filled with the seed, so equal seeds give equal keys.
inline packets::ed25519::PublicKey identity_key(std::uint8_t seed) {
  crypto::Array<32> secret{};
  secret.fill(seed);
  return packets::ed25519::PrivateKey(secret).public_key();
}

// The encryption key is the raw filled array, not derived from a secret. The last key uses seed +
// 1 to differ from the first; the cast wraps 255 to 0.
inline packets::Recipient recipient(std::uint8_t seed) {
  crypto::Array<32> enc{};
  enc.fill(seed);
  return packets::Recipient(identity_key(seed), packets::x25519::PublicKey(enc),
                            identity_key(static_cast<std::uint8_t>(seed + 1)));
}

inline OsInformation debian_os() {
  return OsInformation::from_texts("ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
                                   std::nullopt, "x86_64");
}

// 2026-12-14 01:23:45.5 UTC.
inline runtime::UtcTime report_start() {
  // The half second lets tests notice whether fractions are dropped.
  return runtime::UtcTime(std::chrono::seconds(1'797'211'425) + std::chrono::milliseconds(500));
}

}  // namespace tolvenmark::mixnet::statistics::testing
