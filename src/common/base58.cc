// Base58: leading zero bytes become leading '1's, the rest is a big number in base 58.
#include "common/base58.h"

#include <array>

namespace tolvenmark::common {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Bytes outside the alphabet map to -1, which lets base58_decode reject them with one lookup. The
// table is built at compile time.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t)
    v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}

constexpr std::array<int, 256> kTable = make_table();

}  // namespace

std::string_view message(Base58Error e) {
  switch (e) {
    case Base58Error::kInvalidCharacter:
      return "provided string contained invalid character";
  }
  return "invalid base58";
}

std::string base58_encode(ByteSpan bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;
  // log(256)/log(58) < 1.37; digits are kept little-endian while building.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  // Each byte multiplies the number so far by 256 and adds itself. For {1, 0} the digits go from
  // [1] to [24, 4], since 256 = 4 * 58 + 24; read backwards that gives "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // What is left of the carry becomes new high digits, so the digit list never ends in a zero.
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zeros add nothing to the number and would be lost without these: {0, 0, 1} becomes
  // "112".
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out += kAlphabet[*it];
  return out;
}

std::expected<Bytes, Base58Error> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;
  std::vector<std::uint8_t> bytes;  // little-endian while building
  // 0.733 is just above log(58)/log(256), and the extra 1 makes up for the rounding down.
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  // The reverse of encoding: multiply by 58, add the digit, carry in base 256.
  for (std::size_t i = ones; i < text.size(); ++i) {
    int v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return std::unexpected(Base58Error::kInvalidCharacter);
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<std::uint32_t>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Empty text yields empty bytes, not an error.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace tolvenmark::common
