// Strict base64: every accepted text is the one encode() would write.
#include "common/base64.h"

#include <array>

namespace tolvenmark::common {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int, 256>;

// Symbols outside the given alphabet stay at -1, which decode_symbols reads as invalid.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t)
    v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

// Separate tables keep the alphabets apart: '-' and '_' fail in standard text, '+' and '/' in
// URL-safe text.
constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(ByteSpan in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. {1, 2, 3} gives 0, 16, 8, 3, which is
    // "AQID".
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, and the low four bits of the second are zero; decode_symbols
    // insists on that.
    std::uint32_t v = in[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad)
      out += "==";
  } else if (rest == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad)
      out += '=';
  }
  return out;
}

// Decodes unpadded symbols; `text` holds only data symbols.
std::expected<Bytes, Base64Error> decode_symbols(std::string_view text, const Table& table) {
  // A lone symbol left over after groups of four carries 6 bits, too few for a byte, so no encoder
  // output has this length.
  if (text.size() % 4 == 1)
    return std::unexpected(Base64Error::kInvalidLength);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0)
      return std::unexpected(Base64Error::kInvalidSymbol);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the bits already written leaves just the unused ones, which the check after the
      // loop depends on.
      acc &= (1u << bits) - 1;
    }
  }
  // "AQ" decodes to the byte 1 with four zero bits left. "AR" would give the same byte but leaves
  // 0001, so it is refused and each byte string keeps a single spelling.
  if (acc != 0)
    return std::unexpected(Base64Error::kTrailingBits);
  return out;
}

}  // namespace

std::string_view message(Base64Error e) {
  switch (e) {
    case Base64Error::kInvalidLength:
      return "Invalid input length";
    case Base64Error::kInvalidSymbol:
      return "Invalid symbol";
    case Base64Error::kInvalidPadding:
      return "Invalid padding";
    case Base64Error::kTrailingBits:
      return "Invalid last symbol";
  }
  return "invalid base64";
}

std::string base64_encode(ByteSpan bytes) {
  return encode(bytes, kStandard, true);
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  // Empty text passes this test and decodes to empty bytes.
  if (text.size() % 4 != 0)
    return std::unexpected(Base64Error::kInvalidLength);
  std::size_t pad = 0;
  // At most two '=' are taken off the end. In "A===" the third stays in the data, where the search
  // below finds it.
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=')
    ++pad;
  std::string_view data = text.substr(0, text.size() - pad);
  if (data.find('=') != std::string_view::npos) {
    return std::unexpected(Base64Error::kInvalidPadding);
  }
  // One padding symbol stands for 2 data bytes, two for 1: the data symbols must match.
  if (pad > 0 && data.size() % 4 != 4 - pad)
    return std::unexpected(Base64Error::kInvalidPadding);
  return decode_symbols(data, kStandardTable);
}

std::string base64url_encode(ByteSpan bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<Bytes, Base64Error> base64url_decode(std::string_view text) {
  // Checked first so that padding gets its own error; the table lookup would report it as an
  // invalid symbol.
  if (text.find('=') != std::string_view::npos) {
    return std::unexpected(Base64Error::kInvalidPadding);
  }
  return decode_symbols(text, kUrlSafeTable);
}

}  // namespace tolvenmark::common
