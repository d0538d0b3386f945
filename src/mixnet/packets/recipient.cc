// Recipient byte and text forms.
#include "mixnet/packets/recipient.h"

#include <fmt/format.h>

#include <algorithm>

namespace tolvenmark::mixnet::packets {
namespace {

// Converts a client address between its three keys, a fixed 96-byte form and base58 text. Both
// forms keep the order identity, encryption key, gateway, and parsing stops at the first part that
// fails. Key errors are folded into RecipientFormattingError, with the inner message as its text
// and the inner error as its source.
template <typename E>
RecipientFormattingError wrap(RecipientFormattingError::Kind kind, const E& inner) {
  return RecipientFormattingError{kind, inner.message(),
                                  common::ErrorSource(inner.message(), inner.source)};
}

// Gives one piece more than there are separators, empty ones included: "a..b" splits at '.' into
// "a", "" and "b", and empty text gives one empty piece. The pieces are views, so the text must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string RecipientFormattingError::message() const {
  switch (kind) {
    case Kind::MalformedText:
      return fmt::format("recipient is malformed - {} ", text);
    case Kind::MalformedIdentityKey:
      return fmt::format("recipient's identity key is malformed: {}", text);
    case Kind::MalformedEncryptionKey:
      return fmt::format("recipient's encryption key is malformed: {}", text);
    case Kind::MalformedGatewayKey:
      return fmt::format("recipient gateway's identity key is malformed: {}", text);
  }
  // Reached only if `kind` holds a value outside the enum.
  return "recipient is malformed";
}

crypto::Array<kRecipientLength> Recipient::to_bytes() const {
  crypto::Array<kRecipientLength> out;
  // Each copy starts where the last one ended, which puts the keys at offsets 0, 32 and 64, where
  // try_from_bytes reads them.
  auto it = std::copy_n(client_identity_.to_bytes().begin(), 32, out.begin());
  it = std::copy_n(client_encryption_key_.to_bytes().begin(), 32, it);
  std::copy_n(gateway_.to_bytes().begin(), 32, it);
  return out;
}

std::expected<Recipient, RecipientFormattingError> Recipient::try_from_bytes(
    std::span<const std::uint8_t, kRecipientLength> bytes) {
  using Kind = RecipientFormattingError::Kind;
  auto identity = ed25519::PublicKey::from_bytes(bytes.subspan<0, 32>());
  if (!identity)
    return std::unexpected(wrap(Kind::MalformedIdentityKey, identity.error()));
  // These 32 bytes are taken without a check, so this path does not report MalformedEncryptionKey;
  // the text path can.
  crypto::Array<32> encryption;
  std::copy_n(bytes.begin() + 32, 32, encryption.begin());
  auto gateway = ed25519::PublicKey::from_bytes(bytes.subspan<64, 32>());
  if (!gateway)
    return std::unexpected(wrap(Kind::MalformedGatewayKey, gateway.error()));
  return Recipient(*identity, x25519::PublicKey(encryption), *gateway);
}

std::expected<Recipient, RecipientFormattingError> Recipient::try_from_base58_string(
    std::string_view text) {
  using Kind = RecipientFormattingError::Kind;
  auto at_split = split(text, '@');
  // Two pieces mean exactly one '@'. A lone "@" passes with two empty pieces, then fails below
  // because its left piece has no '.'.
  if (at_split.size() != 2) {
    return std::unexpected(RecipientFormattingError{
        Kind::MalformedText, "the string address does not contain exactly a single '@' character"});
  }
  // Only the part before '@' is split, so a '.' in the gateway part is left to the base58 decoder,
  // whose alphabet has no such character.
  auto dot_split = split(at_split[0], '.');
  if (dot_split.size() != 2) {
    return std::unexpected(RecipientFormattingError{
        Kind::MalformedText, "the string address does not contain exactly a single '.' character"});
  }
  auto identity = ed25519::PublicKey::from_base58_string(dot_split[0]);
  if (!identity)
    return std::unexpected(wrap(Kind::MalformedIdentityKey, identity.error()));
  auto encryption = x25519::PublicKey::from_base58_string(dot_split[1]);
  if (!encryption)
    return std::unexpected(wrap(Kind::MalformedEncryptionKey, encryption.error()));
  auto gateway = ed25519::PublicKey::from_base58_string(at_split[1]);
  if (!gateway)
    return std::unexpected(wrap(Kind::MalformedGatewayKey, gateway.error()));
  return Recipient(*identity, *encryption, *gateway);
}

std::string Recipient::to_string() const {
  return fmt::format("{}.{}@{}", client_identity_.to_base58_string(),
                     client_encryption_key_.to_base58_string(), gateway_.to_base58_string());
}

// The gateway is not part of the destination: MessagePreparer uses it separately, as the egress of
// the route.
sphinx::Destination Recipient::as_sphinx_destination() const {
  sphinx::Destination out;
  out.address.bytes = client_identity_.derive_destination_address();
  return out;
}

std::ostream& operator<<(std::ostream& os, const Recipient& recipient) {
  return os << recipient.to_string();
}

}  // namespace tolvenmark::mixnet::packets
