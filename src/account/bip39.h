// BIP-39 mnemonics in the English list: words from entropy with its checksum,
// the checked way back, and the PBKDF2-HMAC-SHA512 seed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "wallet/secret_text.h"

namespace tolvenmark::account::bip39 {

enum class Bip39Error {
  kWordCount,    // not 12, 15, 18, 21 or 24 words
  kUnknownWord,  // a word outside the English list
  kChecksum,     // the checksum bits do not match
};

// The 2048 words, in list order.
std::span<const std::string_view, 2048> english_words();
std::optional<std::size_t> word_index(std::string_view word);

// Entropy of 16, 20, 24, 28 or 32 bytes, as words joined by single spaces.
wallet::SecretText mnemonic_from_entropy(common::ByteSpan entropy);
// A fresh mnemonic of `words` words (12 to 24, a multiple of 3).
wallet::SecretText generate(crypto::Rng& rng, std::size_t words = 24);
// The entropy of a phrase whose words are separated by single spaces.
std::expected<crypto::SecretBytes, Bip39Error> entropy_from_mnemonic(std::string_view phrase);
// The 64-byte seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase.
// Both texts are taken as their bytes (a normalised English phrase is ASCII).
crypto::SecretArray<64> seed(std::string_view phrase, std::string_view passphrase = {});

}  // namespace tolvenmark::account::bip39
