// Keys and a nonce seam shared by the gateway-request tests.
#pragma once

#include <algorithm>
#include <vector>

#include "common/hex.h"
#include "crypto/rng.h"
#include "mixnet/gateway_requests/shared_key.h"

namespace tolvenmark::mixnet::gateway_requests::testing {

inline common::Bytes from_hex(std::string_view hex) {
  return *common::hex_decode(hex);
}

inline SharedSymmetricKey key_of(std::string_view hex) {
  return *SharedSymmetricKey::try_from_bytes(from_hex(hex));
}

inline SharedSymmetricKey test_key(std::uint8_t fill = 0x42) {
  return *SharedSymmetricKey::try_from_bytes(common::Bytes(32, fill));
}

// Hands out the given bytes, then repeats the last one.
class FixedRng final : public crypto::Rng {
 public:
  explicit FixedRng(common::Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(common::MutableByteSpan out) override {
    for (auto& b : out)
      b = pos_ < bytes_.size() ? bytes_[pos_++] : (bytes_.empty() ? 0 : bytes_.back());
  }

 private:
  common::Bytes bytes_;
  std::size_t pos_ = 0;
};

}  // namespace tolvenmark::mixnet::gateway_requests::testing
