// The error type of the cryptographic layer: a kind with fixed wording.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tolvenmark::crypto {

struct CryptoError {
  enum class Kind {
    kInvalidOutputLength,   // "invalid number of blocks, too large output" (HKDF, BLAKE2b)
    kInvalidKeyLength,      // "Key length must be 32 bytes" (Lion; other keyed calls)
    kInvalidMessageLength,  // "Message length must be greater then 48 bytes" (Lion)
    kLionessBlockTooSmall,  // "Lioness block size must exceed 32 bytes."
    kAeadFailure,           // "aead::Error": a tag did not verify or the cipher refused
    kSignatureInvalid,      // "signature error": Ed25519 verification failed
    kLibraryFailure,        // "cryptographic library failure"
  };

  Kind kind;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

inline bool operator==(const CryptoError& a, CryptoError::Kind k) {
  return a.kind == k;
}

}  // namespace tolvenmark::crypto
