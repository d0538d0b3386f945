// Key material of one repeated byte, for fixtures whose keys only have to
// differ from each other.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/secret.h"

namespace tolvenmark::testing {

// A 32-byte seed (Ed25519, X25519) of `v` only.
inline std::array<std::uint8_t, 32> seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s{};
  s.fill(v);
  return s;
}

// The same bytes as a secret, as the Sphinx node keys take them.
inline crypto::SecretArray<32> filled_secret(std::uint8_t v) {
  crypto::SecretArray<32> s;
  std::fill_n(s.data(), s.size(), v);
  return s;
}

}  // namespace tolvenmark::testing
