/*
 * Turns a recovery phrase into Ed25519 signing keys and their identifiers. The phrase is
 * normalised and checked, stretched into a 64-byte seed, and hashed with a label to give a private
 * key; the public key becomes PEM text, and the hash of that text becomes the id. Nothing random
 * enters after the phrase, so the same phrase rebuilds the same account, and the same phrase and
 * index the same session keys.
 */
#include "account/account.h"

#include <fmt/core.h>

#include "account/bip39.h"
#include "common/base64.h"
#include "common/hex.h"
#include "crypto/sha2.h"

namespace tolvenmark::account {
namespace {

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410).
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The normalised phrase when it is a valid English mnemonic.
std::expected<wallet::SecretText, AccountError> checked_phrase(std::string_view phrase) {
  wallet::SecretText normal = normalize_phrase(phrase);
  // Only success matters here: the entropy is dropped, and a wrong word count, an unknown word and
  // a bad checksum all become the same AccountError.
  if (!bip39::entropy_from_mnemonic(normal.view()))
    return std::unexpected(AccountError{});
  return normal;
}

// The key pair whose RFC 8032 secret is SHA-256 of the parts.
crypto::ed25519::SigningKey derive_key(std::span<const common::ByteSpan> parts) {
  auto digest = sha256(parts);
  crypto::SecretArray<32> secret(digest);
  // The digest is the private key itself, so this plain copy is wiped once the SecretArray holds
  // it.
  common::secure_wipe(digest.data(), digest.size());
  return crypto::ed25519::SigningKey::from_seed(secret.span());
}

}  // namespace

std::string AccountError::message() const {
  return "that is not a valid recovery phrase — check the words and their order";
}

std::string Account::sign(std::string_view first, std::string_view second) const {
  std::string text = fmt::format("{}:{}:{}", account_id, first, second);
  return common::base64_encode(signing_key.sign(common::as_bytes(text)));
}

std::string SessionKeys::sign(std::uint64_t counter, std::string_view body) const {
  // The body enters as 64 hex digits, so the signed text stays short for a body of any size.
  std::string text = fmt::format("{}:{}:{}", session_id, counter,
                                 common::hex_encode(crypto::sha256(common::as_bytes(body))));
  return common::base64_encode(signing_key.sign(common::as_bytes(text)));
}

std::expected<Account, AccountError> from_mnemonic(std::string_view phrase) {
  auto normal = checked_phrase(phrase);
  if (!normal)
    return std::unexpected(normal.error());
  crypto::SecretArray<64> seed = bip39::seed(normal->view());
  const common::ByteSpan parts[] = {common::as_bytes(kAccountLabel), seed.span()};
  crypto::ed25519::SigningKey key = derive_key(parts);
  std::string pem = spki_pem(key.public_key());
  std::string id = pem_id(pem);
  return Account{std::move(*normal), std::move(pem), std::move(id), std::move(key)};
}

Account create_account(crypto::Rng& rng) {
  wallet::SecretText phrase = bip39::generate(rng, 24);
  // A generated phrase is always valid.
  return std::move(*from_mnemonic(phrase.view()));
}

std::expected<SessionKeys, AccountError> derive_session_keys(std::string_view phrase,
                                                             std::uint32_t index) {
  auto normal = checked_phrase(phrase);
  if (!normal)
    return std::unexpected(normal.error());
  crypto::SecretArray<64> seed = bip39::seed(normal->view());
  std::string digits = std::to_string(index);
  // The decimal index comes last, after a fixed label and a fixed-length seed, so index 7 appends
  // just "7" and each index hashes a different input. The session label keeps these keys apart
  // from the account key.
  const common::ByteSpan parts[] = {common::as_bytes(kSessionLabel), seed.span(),
                                    common::as_bytes(digits)};
  crypto::ed25519::SigningKey key = derive_key(parts);
  std::string pem = spki_pem(key.public_key());
  std::string id = pem_id(pem);
  return SessionKeys{std::move(pem), std::move(id), std::move(key)};
}

std::string fingerprint(std::string_view id) {
  // The min keeps substr from throwing on an id shorter than four characters: "abc" gives "abc-".
  return std::string(id.substr(0, 4)) + "-" +
         std::string(id.substr(std::min<std::size_t>(4, id.size()), 4));
}

std::string spki_pem(std::span<const std::uint8_t, 32> public_key) {
  common::Bytes der(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  // 12 prefix bytes and 32 key bytes make 44, whose base64 fits on one PEM line without wrapping.
  der.insert(der.end(), public_key.begin(), public_key.end());
  return "-----BEGIN PUBLIC KEY-----\n" + common::base64_encode(der) +
         "\n-----END PUBLIC KEY-----\n";
}

std::array<std::uint8_t, 32> sha256(std::span<const common::ByteSpan> parts) {
  crypto::Sha256 h;
  for (common::ByteSpan p : parts)
    h.update(p);
  return h.finalize();
}

std::string pem_id(std::string_view pem) {
  // The text from spki_pem ends in a newline; trimming gives the same id whether or not that
  // newline survived. Line breaks inside the text still count.
  while (!pem.empty() && is_ascii_space(pem.front()))
    pem.remove_prefix(1);
  while (!pem.empty() && is_ascii_space(pem.back()))
    pem.remove_suffix(1);
  return common::hex_encode(crypto::sha256(common::as_bytes(pem)));
}

}  // namespace tolvenmark::account
