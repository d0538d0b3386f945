// Bech32 encoding and checked decoding.
#include "common/bech32.h"

#include <array>

namespace tolvenmark::common {
namespace {

// A symbol's position is its 5-bit value: 'q' is 0 and 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kMaxLength = 90;

// Computes the checksum remainder over 5-bit values in a 30-bit state. Starting from 1 rather than
// 0 makes leading zero values affect the result.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::array<std::uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // These are the five bits about to be shifted out of the state; each one that is set folds its
    // generator constant back in.
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1)
        chk ^= kGen[i];
  }
  return chk;
}

// Spreads each character over two values so that the checksum covers all its bits: "bc" becomes 3,
// 3, 0, 2, 3. The result has 2n + 1 entries, a length bech32_decode relies on to find the data.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp)
    out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp)
    out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// The charset is lower case only, so callers must fold the character first.
int charset_index(char c) {
  auto pos = kCharset.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string_view message(Bech32Error e) {
  switch (e) {
    case Bech32Error::kInvalidLength:
      return "invalid length";
    case Bech32Error::kMixedCase:
      return "mixed case";
    case Bech32Error::kInvalidCharacter:
      return "invalid character";
    case Bech32Error::kMissingSeparator:
      return "missing separator";
    case Bech32Error::kInvalidChecksum:
      return "invalid checksum";
    case Bech32Error::kInvalidPadding:
      return "invalid padding";
  }
  return "invalid bech32";
}

std::expected<std::string, Bech32Error> bech32_encode(std::string_view hrp,
                                                      std::span<const std::uint8_t> data) {
  // The count adds one separator and six checksum symbols. A two-letter prefix therefore leaves
  // room for 81 data groups.
  if (hrp.empty() || hrp.size() + 1 + data.size() + 6 > kMaxLength) {
    return std::unexpected(Bech32Error::kInvalidLength);
  }
  std::string lower;
  for (char c : hrp) {
    // Bytes above 127 fail whether char is signed or not: they are either negative or greater than
    // 126.
    if (c < 33 || c > 126)
      return std::unexpected(Bech32Error::kInvalidCharacter);
    // Upper case is refused rather than folded, even when the whole prefix is upper case.
    if (c >= 'A' && c <= 'Z')
      return std::unexpected(Bech32Error::kMixedCase);
    lower += c;
  }
  for (std::uint8_t d : data)
    if (d > 31)
      return std::unexpected(Bech32Error::kInvalidCharacter);
  auto values = hrp_expand(lower);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero groups hold the place of the checksum while it is computed.
  values.insert(values.end(), 6, 0);
  // The XOR with 1 makes polymod over the finished string come out as 1, which is what
  // bech32_decode tests for.
  std::uint32_t mod = polymod(values) ^ 1;
  std::string out = lower + '1';
  for (std::uint8_t d : data)
    out += kCharset[d];
  for (int i = 0; i < 6; ++i)
    out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::expected<Bech32Data, Bech32Error> bech32_decode(std::string_view text) {
  if (text.size() > kMaxLength)
    return std::unexpected(Bech32Error::kInvalidLength);
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126)
      return std::unexpected(Bech32Error::kInvalidCharacter);
    if (c >= 'a' && c <= 'z')
      lower = true;
    if (c >= 'A' && c <= 'Z')
      upper = true;
  }
  if (lower && upper)
    return std::unexpected(Bech32Error::kMixedCase);
  // The prefix may itself contain '1', but the charset does not, so the last one is the separator.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos)
    return std::unexpected(Bech32Error::kMissingSeparator);
  // The prefix must not be empty, and at least six symbols must follow the separator. The slice at
  // the end needs this to be able to drop the checksum.
  if (sep == 0 || sep + 7 > text.size())
    return std::unexpected(Bech32Error::kInvalidLength);
  Bech32Data out;
  for (char c : text.substr(0, sep))
    out.hrp += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The checksum is defined over the lower-case prefix, so an all-upper-case text verifies the
  // same way.
  std::vector<std::uint8_t> values = hrp_expand(out.hrp);
  for (char c : text.substr(sep + 1)) {
    char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    int v = charset_index(lc);
    if (v < 0)
      return std::unexpected(Bech32Error::kInvalidCharacter);
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (polymod(values) != 1)
    return std::unexpected(Bech32Error::kInvalidChecksum);
  // Skips the expanded prefix; the last six values are the checksum.
  std::size_t data_start = out.hrp.size() * 2 + 1;
  out.data.assign(values.begin() + static_cast<std::ptrdiff_t>(data_start), values.end() - 6);
  return out;
}

// Collects input bits in an accumulator and emits groups from its top. From 8 to 5 bits with
// padding, 0xFF gives 31 and then 28, the last three ones followed by two zeros. Converting 31, 28
// back without padding gives 0xFF.
std::expected<std::vector<std::uint8_t>, Bech32Error> convert_bits(std::span<const std::uint8_t> in,
                                                                   int from_bits,
                                                                   int to_bits,
                                                                   bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t max_v = (1u << to_bits) - 1;
  std::vector<std::uint8_t> out;
  for (std::uint8_t v : in) {
    if (v >> from_bits)
      return std::unexpected(Bech32Error::kInvalidCharacter);
    acc = (acc << from_bits) | v;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max_v));
    }
    // Keeps only bits not yet emitted, so the accumulator does not grow with the input.
    acc &= (1u << bits) - 1;
  }
  if (pad) {
    if (bits > 0)
      out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & max_v));
  } else if (bits >= from_bits || acc != 0) {
    // Leftover bits must be zero and fewer than one input group. From 5 to 8 bits, 31, 29 leaves
    // 01 and fails; a single 0 leaves five unused bits and fails too.
    return std::unexpected(Bech32Error::kInvalidPadding);
  }
  return out;
}

}  // namespace tolvenmark::common
