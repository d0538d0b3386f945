// Identity (Ed25519) and encryption (X25519) keys with their byte and base58
// forms, the identity-seed derivation, and the small symmetric helpers the
// packet formats share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/ed25519.h"
#include "crypto/error.h"
#include "crypto/rng.h"
#include "crypto/secret.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kPublicKeyLength = 32;
inline constexpr std::size_t kPrivateKeyLength = 32;
inline constexpr std::size_t kSignatureLength = 64;

struct Ed25519RecoveryError {
  // Declared in this order.
  enum class Kind {
    MalformedBytes,
    BytesLengthError,
    MalformedPublicKeyString,
    MalformedPrivateKeyString,
    MalformedSignatureString,
  };

  Kind kind;
  std::string library_error = {};  // MalformedBytes: the signature library's text
  std::optional<common::ErrorSource> source = std::nullopt;  // the base58 decoder's error

  std::string message() const;
};

struct KeyRecoveryError {
  // Declared in this order.
  enum class Kind {
    InvalidSizePublicKey,
    InvalidSizePrivateKey,
    MalformedPublicKeyString,
    MalformedPrivateKeyString,
    IncompatiblePSQPrivateKey,
  };

  Kind kind;
  std::size_t received = 0;
  std::size_t expected = 0;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

namespace ed25519 {

class Signature {
 public:
  explicit Signature(const crypto::Array<kSignatureLength>& bytes) : bytes_(bytes) {}
  // Exactly 64 bytes; verification judges the content.
  static std::expected<Signature, Ed25519RecoveryError> from_bytes(common::ByteSpan bytes);
  const crypto::Array<kSignatureLength>& to_bytes() const { return bytes_; }
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  crypto::Array<kSignatureLength> bytes_;
};

class PublicKey {
 public:
  // Only encodings that decompress to a curve point.
  static std::expected<PublicKey, Ed25519RecoveryError> from_bytes(common::ByteSpan bytes);
  static std::expected<PublicKey, Ed25519RecoveryError> from_base58_string(std::string_view text);

  const crypto::Array<kPublicKeyLength>& to_bytes() const { return bytes_; }
  std::string to_base58_string() const;
  // The text form in double quotes.
  std::string debug_string() const;

  // RFC 8032 verification; fails with the library's signature error.
  std::expected<void, crypto::CryptoError> verify(common::ByteSpan message,
                                                  const Signature& signature) const;
  // The key's own bytes, as a Sphinx destination address.
  crypto::Array<32> derive_destination_address() const { return bytes_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const crypto::Array<kPublicKeyLength>& bytes) : bytes_(bytes) {}
  friend class PrivateKey;
  crypto::Array<kPublicKeyLength> bytes_;
};

std::ostream& operator<<(std::ostream& os, const PublicKey& key);

// The RFC 8032 secret seed; wiped when released.
class PrivateKey {
 public:
  explicit PrivateKey(crypto::FixedSpan<kPrivateKeyLength> seed)
      : key_(crypto::ed25519::SigningKey::from_seed(seed)) {}

  PublicKey public_key() const { return PublicKey(key_.public_key()); }
  crypto::SecretArray<kPrivateKeyLength> to_bytes() const { return key_.seed(); }
  // Deterministic; never fails.
  Signature sign(common::ByteSpan message) const { return Signature(key_.sign(message)); }

  friend void PrintTo(const PrivateKey&, std::ostream* os) { *os << "<secret>"; }

 private:
  crypto::ed25519::SigningKey key_;
};

class KeyPair {
 public:
  static KeyPair from_secret(PrivateKey secret, std::uint32_t index) {
    PublicKey public_key = secret.public_key();
    return KeyPair(std::move(secret), public_key, index);
  }

  const PrivateKey& private_key() const { return private_key_; }
  const PublicKey& public_key() const { return public_key_; }
  std::uint32_t index() const { return index_; }

 private:
  KeyPair(PrivateKey private_key, PublicKey public_key, std::uint32_t index)
      : private_key_(std::move(private_key)), public_key_(public_key), index_(index) {}
  PrivateKey private_key_;
  PublicKey public_key_;
  std::uint32_t index_;
};

}  // namespace ed25519

namespace x25519 {

class PublicKey {
 public:
  explicit PublicKey(const crypto::Array<kPublicKeyLength>& bytes) : bytes_(bytes) {}
  // Any 32 bytes.
  static std::expected<PublicKey, KeyRecoveryError> from_bytes(common::ByteSpan bytes);
  static std::expected<PublicKey, KeyRecoveryError> from_base58_string(std::string_view text);

  const crypto::Array<kPublicKeyLength>& to_bytes() const { return bytes_; }
  std::string to_base58_string() const;
  std::string debug_string() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  crypto::Array<kPublicKeyLength> bytes_;
};

std::ostream& operator<<(std::ostream& os, const PublicKey& key);

// A static secret (clamped when used); wiped when released.
class PrivateKey {
 public:
  explicit PrivateKey(crypto::FixedSpan<kPrivateKeyLength> bytes) : bytes_(bytes) {}
  explicit PrivateKey(crypto::SecretArray<kPrivateKeyLength> bytes) : bytes_(std::move(bytes)) {}

  PublicKey public_key() const;
  // RFC 7748 X25519; an all-zero result is not refused.
  crypto::SecretArray<32> diffie_hellman(const PublicKey& remote) const;
  const crypto::SecretArray<kPrivateKeyLength>& to_bytes() const { return bytes_; }

  friend void PrintTo(const PrivateKey&, std::ostream* os) { *os << "<secret>"; }

 private:
  crypto::SecretArray<kPrivateKeyLength> bytes_;
};

class KeyPair {
 public:
  // 32 bytes from `rng` become the private key (pass the OS source).
  static KeyPair generate(crypto::Rng& rng);
  static KeyPair from_private_key(PrivateKey private_key) {
    PublicKey public_key = private_key.public_key();
    return KeyPair(std::move(private_key), public_key);
  }

  const PrivateKey& private_key() const { return private_key_; }
  const PublicKey& public_key() const { return public_key_; }

 private:
  KeyPair(PrivateKey private_key, PublicKey public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}
  PrivateKey private_key_;
  PublicKey public_key_;
};

}  // namespace x25519

// Input of the identity seed derivation; every field is wiped when released.
struct DerivationMaterial {
  crypto::SecretArray<32> master_key;
  std::uint32_t index = 0;
  crypto::SecretBytes salt;

  DerivationMaterial(crypto::SecretArray<32> master, std::uint32_t idx, crypto::SecretBytes s)
      : master_key(std::move(master)), index(idx), salt(std::move(s)) {}
  ~DerivationMaterial() { index = 0; }
  DerivationMaterial(DerivationMaterial&&) = default;
  DerivationMaterial& operator=(DerivationMaterial&&) = default;

  // HKDF-SHA512: salt, master key, info = index big-endian; 32 bytes.
  std::expected<crypto::SecretArray<32>, crypto::CryptoError> derive_secret() const;
};

namespace hkdf {

// RFC 5869 over HMAC-BLAKE3. Absent salt or info is empty. Fails only above
// 255 × 32 bytes.
std::expected<crypto::SecretBytes, crypto::CryptoError> extract_then_expand(
    std::optional<common::ByteSpan> salt,
    common::ByteSpan ikm,
    std::optional<common::ByteSpan> info,
    std::size_t okm_length);

}  // namespace hkdf

namespace stream_cipher {

inline constexpr std::size_t kKeyLength = 16;
inline constexpr std::size_t kIvLength = 16;
using Key = crypto::SecretArray<kKeyLength>;
using Iv = crypto::Array<kIvLength>;

Key generate_key(crypto::Rng& rng);
constexpr Iv zero_iv() {
  return Iv{};
}
// AES-128-CTR with a 64-bit big-endian block counter; encrypts and decrypts.
void encrypt_in_place(const Key& key, const Iv& iv, common::MutableByteSpan data);

}  // namespace stream_cipher

// A fresh key pair and the AES-128 key it shares with `remote_key`
// (X25519, then HKDF-BLAKE3 with no salt and no info, 16 bytes).
std::pair<x25519::KeyPair, stream_cipher::Key> new_ephemeral_shared_key(
    crypto::Rng& rng,
    const x25519::PublicKey& remote_key);
// The same key from the receiving side.
stream_cipher::Key recompute_shared_key(const x25519::PublicKey& remote_key,
                                        const x25519::PrivateKey& local_key);

namespace aead {

inline constexpr std::size_t kNonceLength = 12;
// For AES-256-GCM-SIV; drawn from the calling thread's generator.
crypto::Array<kNonceLength> random_nonce(crypto::Rng& rng = crypto::thread_rng());

}  // namespace aead

namespace crypto_hash {

// BLAKE3.
crypto::Array<32> compute_digest(common::ByteSpan data);

}  // namespace crypto_hash

}  // namespace tolvenmark::mixnet::packets

template <>
struct std::hash<tolvenmark::mixnet::packets::ed25519::PublicKey> {
  std::size_t operator()(const tolvenmark::mixnet::packets::ed25519::PublicKey& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.to_bytes().data()), k.to_bytes().size()));
  }
};
template <>
struct std::hash<tolvenmark::mixnet::packets::x25519::PublicKey> {
  std::size_t operator()(const tolvenmark::mixnet::packets::x25519::PublicKey& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.to_bytes().data()), k.to_bytes().size()));
  }
};
