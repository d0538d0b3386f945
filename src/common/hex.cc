// Hex encoding and decoding.
#include "common/hex.h"

namespace tolvenmark::common {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; hex_decode_into tests for -1 before
// it combines values.
int nibble(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view message(HexError e) {
  switch (e) {
    case HexError::kOddLength:
      return "Odd number of digits";
    case HexError::kInvalidChar:
      return "Invalid character";
    case HexError::kWrongLength:
      return "Invalid string length";
  }
  return "invalid hex";
}

std::string hex_encode(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xa5 gives 'a', then '5'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, MutableByteSpan out) {
  if (text.size() % 2 != 0)
    return std::unexpected(HexError::kOddLength);
  // All checks come before the first write, so a failure leaves `out` untouched. A text with both
  // a bad character and a wrong length reports the character.
  for (char c : text)
    if (nibble(c) < 0)
      return std::unexpected(HexError::kInvalidChar);
  if (text.size() / 2 != out.size())
    return std::unexpected(HexError::kWrongLength);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return {};
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  // Checked before the buffer is made. The buffer is then exactly half the text, so kWrongLength
  // cannot come back from the call below.
  if (text.size() % 2 != 0)
    return std::unexpected(HexError::kOddLength);
  Bytes out(text.size() / 2);
  auto r = hex_decode_into(text, out);
  if (!r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace tolvenmark::common
