// Key forms and the symmetric helpers of the packet formats.
#include "mixnet/packets/keys.h"

#include <fmt/format.h>

#include "common/base58.h"
#include "crypto/aes.h"
#include "crypto/blake3.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"

namespace tolvenmark::mixnet::packets {
namespace {

// Turns raw bytes and base58 text into key and signature objects, and derives symmetric keys from
// secrets. Base58 input is decoded and then handed to the matching from_bytes, so length and curve
// checks live in one place, and failures carry a kind that message() turns into text. For packet
// encryption, new_ephemeral_shared_key and recompute_shared_key both pass a Diffie-Hellman result
// through shared_key_from_dh, so the two ends of an exchange arrive at the same stream cipher key.
common::ErrorSource base58_source(common::Base58Error e) {
  return common::ErrorSource(std::string(common::message(e)));
}

// Copies 32 bytes without looking at the size, so callers must have checked the length.
crypto::Array<32> to_array(common::ByteSpan bytes) {
  crypto::Array<32> out;
  std::copy_n(bytes.begin(), 32, out.begin());
  return out;
}

}  // namespace

std::string Ed25519RecoveryError::message() const {
  // Without a source the inner text is empty and the message ends after the dash.
  const std::string inner = source ? source->text() : std::string();
  switch (kind) {
    case Kind::MalformedBytes:
      return library_error;
    case Kind::BytesLengthError:
      return "could not convert slice to array";
    case Kind::MalformedPublicKeyString:
      return fmt::format("the base58 representation of the public key was malformed - {}", inner);
    case Kind::MalformedPrivateKeyString:
      return fmt::format("the base58 representation of the private key was malformed - {}", inner);
    case Kind::MalformedSignatureString:
      return fmt::format("the base58 representation of the signature was malformed - {}", inner);
  }
  return "ed25519 recovery error";
}

// received and expected appear only in the two size messages; the base58 messages use the source
// text.
std::string KeyRecoveryError::message() const {
  const std::string inner = source ? source->text() : std::string();
  switch (kind) {
    case Kind::InvalidSizePublicKey:
      return fmt::format("received public key of invalid size. Got: {}, expected: {}", received,
                         expected);
    case Kind::InvalidSizePrivateKey:
      return fmt::format("received private key of invalid size. Got: {}, expected: {}", received,
                         expected);
    case Kind::MalformedPublicKeyString:
      return fmt::format("the base58 representation of the public key was malformed - {}", inner);
    case Kind::MalformedPrivateKeyString:
      return fmt::format("the base58 representation of the private key was malformed - {}", inner);
    case Kind::IncompatiblePSQPrivateKey:
      return "the x25519 private key could not be converted to its PSQ representation";
  }
  return "key recovery error";
}

namespace ed25519 {

// Checks the length only. Whether the signature is good is decided in PublicKey::verify.
std::expected<Signature, Ed25519RecoveryError> Signature::from_bytes(common::ByteSpan bytes) {
  if (bytes.size() != kSignatureLength) {
    return std::unexpected(Ed25519RecoveryError{Ed25519RecoveryError::Kind::BytesLengthError});
  }
  crypto::Array<kSignatureLength> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Signature(out);
}

// Length first, because to_array reads 32 bytes regardless, then the curve check. A key that is
// not a curve point is refused here and not at the first verify.
std::expected<PublicKey, Ed25519RecoveryError> PublicKey::from_bytes(common::ByteSpan bytes) {
  if (bytes.size() != kPublicKeyLength) {
    return std::unexpected(Ed25519RecoveryError{Ed25519RecoveryError::Kind::BytesLengthError});
  }
  crypto::Array<32> key = to_array(bytes);
  if (!crypto::ed25519::is_on_curve(key)) {
    // The text of the crypto library's error is stored as library_error, which message() returns
    // unchanged for this kind.
    return std::unexpected(Ed25519RecoveryError{
        Ed25519RecoveryError::Kind::MalformedBytes,
        crypto::CryptoError{crypto::CryptoError::Kind::kSignatureInvalid}.message()});
  }
  return PublicKey(key);
}

std::expected<PublicKey, Ed25519RecoveryError> PublicKey::from_base58_string(
    std::string_view text) {
  auto decoded = common::base58_decode(text);
  if (!decoded) {
    return std::unexpected(Ed25519RecoveryError{
        Ed25519RecoveryError::Kind::MalformedPublicKeyString, {}, base58_source(decoded.error())});
  }
  // Text that decodes to the wrong number of bytes is reported as a length error, not as a
  // malformed string.
  return from_bytes(*decoded);
}

std::string PublicKey::to_base58_string() const {
  return common::base58_encode(bytes_);
}
// The base58 form inside double quotes, unlike the stream operator, which prints it bare.
std::string PublicKey::debug_string() const {
  return fmt::format("\"{}\"", to_base58_string());
}

std::expected<void, crypto::CryptoError> PublicKey::verify(common::ByteSpan message,
                                                           const Signature& signature) const {
  return crypto::ed25519::verify(bytes_, message, signature.to_bytes());
}

std::ostream& operator<<(std::ostream& os, const PublicKey& key) {
  return os << key.to_base58_string();
}

}  // namespace ed25519

namespace x25519 {

// Length is the only condition: X25519 defines a result for any 32-byte public value, so there is
// no curve check like the one for ed25519.
std::expected<PublicKey, KeyRecoveryError> PublicKey::from_bytes(common::ByteSpan bytes) {
  if (bytes.size() != kPublicKeyLength) {
    return std::unexpected(KeyRecoveryError{KeyRecoveryError::Kind::InvalidSizePublicKey,
                                            bytes.size(), kPublicKeyLength});
  }
  return PublicKey(to_array(bytes));
}

std::expected<PublicKey, KeyRecoveryError> PublicKey::from_base58_string(std::string_view text) {
  auto decoded = common::base58_decode(text);
  if (!decoded) {
    return std::unexpected(KeyRecoveryError{KeyRecoveryError::Kind::MalformedPublicKeyString, 0, 0,
                                            base58_source(decoded.error())});
  }
  return from_bytes(*decoded);
}

std::string PublicKey::to_base58_string() const {
  return common::base58_encode(bytes_);
}
std::string PublicKey::debug_string() const {
  return fmt::format("\"{}\"", to_base58_string());
}

std::ostream& operator<<(std::ostream& os, const PublicKey& key) {
  return os << key.to_base58_string();
}

// Computed from the private bytes on each call, at the cost of one scalar multiplication.
PublicKey PrivateKey::public_key() const {
  return PublicKey(crypto::x25519::public_key(bytes_.span()));
}

// Returns the raw shared secret. The packet helpers below run it through HKDF before using it as a
// key.
crypto::SecretArray<32> PrivateKey::diffie_hellman(const PublicKey& remote) const {
  return crypto::x25519::scalarmult(bytes_.span(), remote.to_bytes());
}

// Only the private half is random; from_private_key makes the pair from it.
KeyPair KeyPair::generate(crypto::Rng& rng) {
  return from_private_key(PrivateKey(crypto::x25519::generate_private_key(rng)));
}

}  // namespace x25519

// Derives one 32-byte secret per index from the same master key and salt, using HKDF with SHA-512.
std::expected<crypto::SecretArray<32>, crypto::CryptoError> DerivationMaterial::derive_secret()
    const {
  // The index is the HKDF info, in big-endian order: index 258 gives 00 00 01 02. Changing the
  // byte order would change each derived secret whose index bytes are not symmetric.
  const crypto::Array<4> info = {
      static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
      static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  crypto::SecretArray<32> out;
  if (auto ok = crypto::hkdf::sha512_into(out.mutable_span(), salt.span(), master_key.span(), info);
      !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

namespace hkdf {

// An absent salt or info is treated as an empty one, so both forms give the same output.
// okm_length is the number of bytes wanted, and a failure of the derivation is passed to the
// caller.
std::expected<crypto::SecretBytes, crypto::CryptoError> extract_then_expand(
    std::optional<common::ByteSpan> salt,
    common::ByteSpan ikm,
    std::optional<common::ByteSpan> info,
    std::size_t okm_length) {
  return crypto::hkdf::blake3(salt.value_or(common::ByteSpan{}), ikm,
                              info.value_or(common::ByteSpan{}), okm_length);
}

}  // namespace hkdf

namespace stream_cipher {

Key generate_key(crypto::Rng& rng) {
  return crypto::random_secret<kKeyLength>(rng);
}

// Counter mode XORs a keystream into data, so the same call with the same key and IV also
// decrypts, and the length stays the same. A key and IV pair must not serve two different
// messages, or their XOR would be revealed.
void encrypt_in_place(const Key& key, const Iv& iv, common::MutableByteSpan data) {
  crypto::aes128_ctr::apply_keystream(key.span(), iv, data);
}

}  // namespace stream_cipher

namespace {

// Both sides of an exchange must use these same empty salt and info inputs, or their keys would
// differ.
stream_cipher::Key shared_key_from_dh(const crypto::SecretArray<32>& dh) {
  stream_cipher::Key key;
  // 16 bytes is far below the HKDF limit ("somehow too long okm was provided").
  (void)crypto::hkdf::blake3_into(key.mutable_span(), {}, dh.span(), {});
  return key;
}

}  // namespace

// Sender side: makes a fresh key pair for this call and combines its private half with the remote
// public key. The pair is returned because the other side needs its public half to reach the same
// key.
std::pair<x25519::KeyPair, stream_cipher::Key> new_ephemeral_shared_key(
    crypto::Rng& rng,
    const x25519::PublicKey& remote_key) {
  x25519::KeyPair pair = x25519::KeyPair::generate(rng);
  // The shared key is taken before pair is moved into the result; after the move its private key
  // could no longer be relied on.
  stream_cipher::Key key = shared_key_from_dh(pair.private_key().diffie_hellman(remote_key));
  return {std::move(pair), std::move(key)};
}

// Receiver side: given the ephemeral public key and the private key matching remote_key in
// new_ephemeral_shared_key, this yields the same key, since a·B equals b·A.
stream_cipher::Key recompute_shared_key(const x25519::PublicKey& remote_key,
                                        const x25519::PrivateKey& local_key) {
  return shared_key_from_dh(local_key.diffie_hellman(remote_key));
}

namespace aead {

crypto::Array<kNonceLength> random_nonce(crypto::Rng& rng) {
  return crypto::random_array<kNonceLength>(rng);
}

}  // namespace aead

namespace crypto_hash {

// Unkeyed BLAKE3 with a 32-byte result, so equal data gives equal digests and no secret is
// involved.
crypto::Array<32> compute_digest(common::ByteSpan data) {
  return crypto::blake3(data);
}

}  // namespace crypto_hash

}  // namespace tolvenmark::mixnet::packets
