// The sealed-file envelope {"v", "alg", "nonce", "ct"}: AES-256-GCM under a
// keyring key, a fresh 12-byte nonce per write, no associated data.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/json_reader.h"
#include "wallet/error.h"
#include "wallet/keyring.h"
#include "wallet/secret_text.h"

namespace tolvenmark::wallet {

inline constexpr std::string_view kEnvelopeAlg = "aes-256-gcm";

struct EncEnvelope {
  std::uint32_t v = 1;
  std::string alg;
  std::string nonce;  // base64, possibly with white space around it
  std::string ct;     // base64 of ciphertext and tag
};

// Reads the members of a parsed object; other members are ignored.
std::expected<EncEnvelope, common::JsonError> read_envelope(common::JsonView value);

// Whether a parsed value is an object whose "alg" is the text "aes-256-gcm":
// the loaders' test for a sealed file.
bool looks_sealed(const nlohmann::ordered_json& value);

// The compact envelope text of `plaintext` sealed under `key`.
std::expected<std::string, WalletError> encrypt(const Key& key, common::ByteSpan plaintext);
// The plaintext, checked to be UTF-8.
std::expected<SecretText, WalletError> decrypt(const Key& key, const EncEnvelope& envelope);

// A JSON failure as a log line may show it: its kind, never the document's
// own text (which can hold recovery words or chat text).
std::string failure_kind(const common::JsonError& e);

}  // namespace tolvenmark::wallet
