// Sphinx payload keys and layers.
#include "mixnet/sphinx/payload.h"

#include <fmt/format.h>

#include <string_view>

#include "crypto/hkdf.h"
#include "crypto/lioness.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

// Lays a message out as a fixed-size block and encrypts it in place, one layer per hop, with
// 192-byte keys. Depending on the version, the keys are stretched from 16-byte seeds or taken in
// full from the header. The order matters: set_final_payload validates and pads first, then
// add_encryption_layer runs once per key over the same buffer.
constexpr std::string_view kPayloadKeySalt = "sphinx-payload-key-V01-CS01-HKDF:SHA256-SALT";
constexpr std::string_view kPayloadKeyInfo = "sphinx-payload-key-V01-CS01-HKDF:SHA256-INFO";
static_assert(kPayloadKeySalt.size() == 44 && kPayloadKeyInfo.size() == 44);

}  // namespace

// HKDF-SHA256 can give up to 255 * 32 = 8160 bytes, so a 192-byte request can't fail on length and
// the result is dropped.
PayloadKey derive_payload_key(crypto::FixedSpan<16> seed) {
  PayloadKey key;
  // 192 bytes is within the HKDF limit.
  (void)crypto::hkdf::sha256_into(key.mutable_span(), common::as_bytes(kPayloadKeySalt), seed,
                                  common::as_bytes(kPayloadKeyInfo));
  return key;
}

std::vector<PayloadKey> BuiltHeader::derive_payload_keys() const {
  if (uses_full_payload_keys(version_))
    return legacy_full_payload_keys();
  // Keeps the order of secrets_, on which encapsulate_message relies when it applies the last key
  // first.
  std::vector<PayloadKey> out;
  out.reserve(secrets_.size());
  for (const auto& s : secrets_)
    out.push_back(derive_payload_key(s.payload_key_seed()));
  return out;
}

std::expected<void, Error> Payload::validate_parameters(std::size_t payload_size,
                                                        std::size_t plaintext_length) {
  // Must come before the subtraction below, which would wrap for sizes under 17.
  if (payload_size < kPayloadOverhead) {
    return std::unexpected(make_error(
        ErrorKind::InvalidPayload, "specified payload_size is smaller than the required overhead"));
  }
  if (payload_size < kLionessBlockLength) {
    return std::unexpected(make_error(ErrorKind::InvalidPayload,
                                      "specified payload_size is smaller lioness block size"));
  }
  // With the default size of 1024 the longest message is 1024 - 17 = 1007 bytes.
  if (plaintext_length > payload_size - kPayloadOverhead) {
    return std::unexpected(make_error(
        ErrorKind::InvalidPayload, fmt::format("too long message provided. Message was: {}B long, "
                                               "maximum_plaintext_length is: {}B",
                                               plaintext_length, payload_size - kPayloadOverhead)));
  }
  return {};
}

std::expected<Payload, Error> Payload::set_final_payload(common::ByteSpan plaintext,
                                                         std::size_t payload_size) {
  if (auto ok = validate_parameters(payload_size, plaintext.size()); !ok) {
    return std::unexpected(ok.error());
  }
  common::Bytes bytes(payload_size, 0);
  std::copy(plaintext.begin(), plaintext.end(), bytes.begin() + kSecurityParameter);
  // A 5-byte message fills offsets 16 to 20 and the marker lands at 21; the longest message puts
  // it in the last byte. The marker separates zeros that end the message from the padding.
  bytes[kSecurityParameter + plaintext.size()] = 0x01;
  return Payload(std::move(bytes));
}

// A 32-byte payload passes validate_parameters but is refused here, so the smallest size that can
// take a layer is 33.
std::expected<void, Error> Payload::add_encryption_layer(const PayloadKey& key) {
  // Checked here so the wording does not depend on the cipher library.
  if (bytes_.size() <= kLionessBlockLength) {
    return std::unexpected(
        make_error(ErrorKind::InvalidPayload,
                   "error while encrypting payload - Lioness block size must exceed 32 bytes."));
  }
  if (auto ok = crypto::lioness::encrypt(key.span(), bytes_); !ok) {
    return std::unexpected(
        make_error(ErrorKind::InvalidPayload,
                   fmt::format("error while encrypting payload - {}", ok.error().message())));
  }
  return {};
}

}  // namespace tolvenmark::mixnet::sphinx
