// The account and session keys, all derived from the BIP-39 recovery phrase:
// one account key per phrase and one key per payment session number, with
// the public forms the chat server sees.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/rng.h"
#include "wallet/secret_text.h"

namespace tolvenmark::account {

inline constexpr std::string_view kAccountLabel = "kelvo/account/v1";
inline constexpr std::string_view kSessionLabel = "kelvo/session/v1";

struct AccountError {
  enum class Kind { kInvalidPhrase };
  Kind kind = Kind::kInvalidPhrase;
  // "that is not a valid recovery phrase — check the words and their order"
  std::string message() const;
};

struct Account {
  wallet::SecretText mnemonic;  // normalised
  std::string public_key_pem;
  std::string account_id;  // hex SHA-256 of the PEM text, trimmed
  crypto::ed25519::SigningKey signing_key;

  // Base64 of the signature of "<account_id>:<first>:<second>".
  std::string sign(std::string_view first, std::string_view second) const;
};

struct SessionKeys {
  std::string public_key_pem;
  std::string session_id;  // what the chat server receives as "sessionId"
  crypto::ed25519::SigningKey signing_key;

  // Base64 of the signature of "<session_id>:<counter>:<hex SHA-256 of body>".
  std::string sign(std::uint64_t counter, std::string_view body) const;
};

// Trims White_Space, lower-cases fully, and joins the words with one space.
wallet::SecretText normalize_phrase(std::string_view phrase);

std::expected<Account, AccountError> from_mnemonic(std::string_view phrase);
// A new account with a fresh 24-word phrase.
Account create_account(crypto::Rng& rng = crypto::os_rng());
std::expected<SessionKeys, AccountError> derive_session_keys(std::string_view phrase,
                                                             std::uint32_t index);

// "abcd-ef01": the first four characters, a hyphen, the next four.
std::string fingerprint(std::string_view id);
// The Ed25519 key as SubjectPublicKeyInfo PEM text, three lines.
std::string spki_pem(std::span<const std::uint8_t, 32> public_key);
// The digest of the parts concatenated in order.
std::array<std::uint8_t, 32> sha256(std::span<const common::ByteSpan> parts);
// Lower-case hex SHA-256 of the PEM text without its surrounding white space.
std::string pem_id(std::string_view pem);

}  // namespace tolvenmark::account
