// A client's address: identity key, encryption key and gateway identity,
// written "identity.encryption@gateway" in base58.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/secret.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kRecipientLength = 96;

struct RecipientFormattingError {
  // Declared in this order.
  enum class Kind {
    MalformedText,
    MalformedIdentityKey,
    MalformedEncryptionKey,
    MalformedGatewayKey,
  };

  Kind kind;
  std::string text = {};  // MalformedText's text, else the key error's message
  std::optional<common::ErrorSource> source = std::nullopt;  // the key error

  std::string message() const;
};

class Recipient {
 public:
  Recipient(ed25519::PublicKey client_identity,
            x25519::PublicKey client_encryption_key,
            ed25519::PublicKey gateway)
      : client_identity_(client_identity),
        client_encryption_key_(client_encryption_key),
        gateway_(gateway) {}

  crypto::Array<kRecipientLength> to_bytes() const;
  static std::expected<Recipient, RecipientFormattingError> try_from_bytes(
      std::span<const std::uint8_t, kRecipientLength> bytes);
  // No white space is trimmed.
  static std::expected<Recipient, RecipientFormattingError> try_from_base58_string(
      std::string_view text);
  std::string to_string() const;

  // Identity-key bytes as the address, a zero identifier.
  sphinx::Destination as_sphinx_destination() const;

  const ed25519::PublicKey& identity() const { return client_identity_; }
  const x25519::PublicKey& encryption_key() const { return client_encryption_key_; }
  const ed25519::PublicKey& gateway() const { return gateway_; }

  friend bool operator==(const Recipient&, const Recipient&) = default;

 private:
  ed25519::PublicKey client_identity_;
  x25519::PublicKey client_encryption_key_;
  ed25519::PublicKey gateway_;
};

std::ostream& operator<<(std::ostream& os, const Recipient& recipient);

}  // namespace tolvenmark::mixnet::packets
