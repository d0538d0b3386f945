// SHA-256 and SHA-512 (FIPS 180-4).
#pragma once

#include <initializer_list>
#include <memory>

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

Array<32> sha256(common::ByteSpan data);
// The digest of the parts concatenated in order.
Array<32> sha256(std::initializer_list<common::ByteSpan> parts);
Array<64> sha512(common::ByteSpan data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(common::ByteSpan data);
  // Ends the hash; the object is reset afterwards.
  Array<32> finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvenmark::crypto
