// The symmetric key shared with the gateway (AES-256-GCM-SIV) and its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "common/base58.h"
#include "common/bytes.h"
#include "common/error.h"
#include "crypto/error.h"
#include "crypto/rng.h"
#include "crypto/secret.h"

namespace tolvenmark::mixnet::gateway_requests {

inline constexpr std::size_t kSharedKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
using Nonce = crypto::Array<kNonceLength>;

struct SharedKeyUsageError {
  enum class Kind : std::uint8_t {
    TooShortRequest,
    InvalidMac,
    MalformedNonce,
    MissingAeadNonce,
    AeadFailure,
  };

  Kind kind;
  // AeadFailure: the cipher's failure value.
  std::optional<crypto::CryptoError> aead = std::nullopt;
  // Present only for AeadFailure: the cipher's failure.
  std::optional<common::ErrorSource> source = std::nullopt;

  static SharedKeyUsageError of(Kind kind) { return SharedKeyUsageError{kind}; }
  static SharedKeyUsageError aead_failure(crypto::CryptoError e) {
    common::ErrorSource cause(e.message());
    return SharedKeyUsageError{Kind::AeadFailure, std::move(e), std::move(cause)};
  }
  std::string message() const;
  std::string debug() const;
};

struct SharedKeyConversionError {
  enum class Kind : std::uint8_t { DecodeError, InvalidSharedKeysSize };

  Kind kind;
  common::Base58Error decode = common::Base58Error::kInvalidCharacter;  // DecodeError
  std::size_t received = 0;                                             // InvalidSharedKeysSize
  std::size_t expected = 0;                                             // InvalidSharedKeysSize
  std::optional<common::ErrorSource> source = std::nullopt;             // DecodeError

  static SharedKeyConversionError decode_error(common::Base58Error e) {
    return SharedKeyConversionError{.kind = Kind::DecodeError,
                                    .decode = e,
                                    .source = common::ErrorSource(std::string(common::message(e)))};
  }
  std::string message() const;
  std::string debug() const;
};

// Fixed after creation; zeroed when released. Share it through a shared_ptr.
class SharedSymmetricKey {
 public:
  static std::expected<SharedSymmetricKey, SharedKeyConversionError> try_from_bytes(
      common::ByteSpan bytes);

  SharedSymmetricKey(SharedSymmetricKey&&) noexcept = default;
  SharedSymmetricKey& operator=(SharedSymmetricKey&&) noexcept = default;
  SharedSymmetricKey(const SharedSymmetricKey&) = delete;
  SharedSymmetricKey& operator=(const SharedSymmetricKey&) = delete;

  // 12 fresh bytes from `rng` (the calling thread's generator unless a test seams one in).
  static Nonce random_nonce(crypto::Rng& rng = crypto::thread_rng());

  // Ciphertext with the 16-byte tag appended; no associated data.
  std::expected<common::Bytes, SharedKeyUsageError> encrypt(common::ByteSpan plaintext,
                                                            const Nonce& nonce) const;
  // AeadFailure when the tag does not verify (or the input is shorter than a tag).
  std::expected<common::Bytes, SharedKeyUsageError> decrypt(common::ByteSpan ciphertext,
                                                            const Nonce& nonce) const;

  friend bool operator==(const SharedSymmetricKey& a, const SharedSymmetricKey& b) {
    return a.key_ == b.key_;
  }
  friend void PrintTo(const SharedSymmetricKey&, std::ostream* os) { *os << "<secret>"; }

 private:
  explicit SharedSymmetricKey(crypto::SecretArray<kSharedKeyLength> key) : key_(std::move(key)) {}
  crypto::SecretArray<kSharedKeyLength> key_;
};

}  // namespace tolvenmark::mixnet::gateway_requests
