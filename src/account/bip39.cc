/*
 * Converts between entropy and English words by treating both as one bit string: the entropy, then
 * checksum bits from its SHA-256, cut into 11-bit indexes into the word list. The way back repacks
 * the bits and recomputes the checksum. The seed comes from the phrase text, not the entropy, and
 * is derived without any check, so callers validate the phrase first.
 */
#include "account/bip39.h"

#include <algorithm>
#include <array>
#include <string>

#include "crypto/pbkdf2.h"
#include "crypto/sha2.h"

namespace tolvenmark::account::bip39 {
namespace {

#include "account/bip39_english.inc"

// Bit 0 is the top bit of the first byte; bit 9 is byte 1 shifted right by 6.
bool bit(common::ByteSpan bytes, std::size_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

}  // namespace

std::span<const std::string_view, 2048> english_words() {
  return kEnglishWords;
}

std::optional<std::size_t> word_index(std::string_view word) {
  // The search needs the list in byte order, and gives an insertion point for a missing word,
  // hence the equality test.
  auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
  if (it == kEnglishWords.end() || *it != word)
    return std::nullopt;
  return static_cast<std::size_t>(it - kEnglishWords.begin());
}

wallet::SecretText mnemonic_from_entropy(common::ByteSpan entropy) {
  // Entropy bits, then the first ENT/32 bits of its SHA-256.
  auto digest = crypto::sha256(entropy);
  crypto::SecretBytes bits(entropy.size() + 1);
  std::copy(entropy.begin(), entropy.end(), bits.data());
  bits.data()[entropy.size()] = digest[0];
  // One checksum bit per 32 entropy bits: 16 bytes give (128 + 4) / 11 = 12 words, 32 bytes give
  // 24.
  std::size_t words = (entropy.size() * 8 + entropy.size() / 4) / 11;
  std::string out;
  // English list words have at most 8 letters, so with the space no reallocation leaves part of
  // the phrase in freed memory.
  out.reserve(words * 9);
  for (std::size_t w = 0; w < words; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < 11; ++b)
      index = (index << 1) | (bit(bits.span(), w * 11 + b) ? 1 : 0);
    if (w > 0)
      out += ' ';
    out += kEnglishWords[index];
  }
  common::secure_wipe(digest.data(), digest.size());
  return wallet::SecretText::adopt(std::move(out));
}

wallet::SecretText generate(crypto::Rng& rng, std::size_t words) {
  crypto::SecretBytes entropy(words / 3 * 4);
  rng.fill(entropy.mutable_span());
  return mnemonic_from_entropy(entropy.span());
}

std::expected<crypto::SecretBytes, Bip39Error> entropy_from_mnemonic(std::string_view phrase) {
  std::array<std::uint16_t, 24> indexes{};
  std::size_t count = 0;
  std::size_t start = 0;
  bool unknown = false;
  // With <= an empty phrase or a trailing space yields an empty word, which is counted but not
  // found.
  while (start <= phrase.size()) {
    std::size_t end = phrase.find(' ', start);
    if (end == std::string_view::npos)
      end = phrase.size();
    if (count == indexes.size())
      return std::unexpected(Bip39Error::kWordCount);
    auto index = word_index(phrase.substr(start, end - start));
    // Remembered rather than returned, so that a wrong word count is reported first.
    if (!index)
      unknown = true;
    else
      indexes[count] = static_cast<std::uint16_t>(*index);
    ++count;
    start = end + 1;
  }
  if (count < 12 || count % 3 != 0)
    return std::unexpected(Bip39Error::kWordCount);
  if (unknown)
    return std::unexpected(Bip39Error::kUnknownWord);

  std::size_t total_bits = count * 11;
  std::size_t checksum_bits = total_bits / 33;
  std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  crypto::SecretBytes bits(entropy_bytes + 1);
  for (std::size_t i = 0; i < total_bits; ++i) {
    bool on = (indexes[i / 11] >> (10 - i % 11)) & 1;
    if (on)
      bits.data()[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  common::secure_wipe(indexes.data(), sizeof indexes);
  crypto::SecretBytes entropy(common::ByteSpan(bits.data(), entropy_bytes));
  auto digest = crypto::sha256(entropy.span());
  // For 12 words the 4 checksum bits sit at the top of the last byte, so the mask is 0xf0; for 24
  // words it is 0xff.
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - checksum_bits));
  bool ok = (digest[0] & mask) == (bits.data()[entropy_bytes] & mask);
  common::secure_wipe(digest.data(), digest.size());
  if (!ok)
    return std::unexpected(Bip39Error::kChecksum);
  return entropy;
}

crypto::SecretArray<64> seed(std::string_view phrase, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  crypto::SecretArray<64> out;
  crypto::pbkdf2_hmac_sha512(out.mutable_span(), common::as_bytes(phrase), common::as_bytes(salt),
                             2048);
  // The salt contains the passphrase, so it is wiped too.
  common::secure_wipe(salt.data(), salt.size());
  return out;
}

}  // namespace tolvenmark::account::bip39
