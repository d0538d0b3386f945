// The compact binary encoding's writer and reader.
#include "common/codec.h"

#include "common/utf8.h"

#include <bit>
#include <limits>

#include <fmt/format.h>

namespace tolvenmark::common {
namespace {

// A first byte of 0 to 250 is the value itself; these markers announce a wider integer behind
// them.
constexpr std::uint8_t kMarker16 = 251;
constexpr std::uint8_t kMarker32 = 252;
constexpr std::uint8_t kMarker64 = 253;
constexpr std::uint8_t kMarker128 = 254;

CodecError error(CodecError::Kind kind, std::uint64_t value = 0, std::string expected = {}) {
  return CodecError{.kind = kind, .value = value, .expected = std::move(expected)};
}

// Interleaves the signs so that small magnitudes stay short as varints: 0, -1, 1, -2 become 0, 1,
// 2, 3. The right shift yields all ones for a negative value, which flips the bits.
std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The lowest bit holds the sign: 3 gives 1 ^ -1, which is -2.
std::int64_t zigzag_decode(std::uint64_t n) {
  return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
}


// Applies f to a successful result and passes an error on unchanged, so the readers below can
// convert without repeating the check.
template <typename To, typename From, typename F>
CodecResult<To> map(CodecResult<From>&& r, F&& f) {
  if (!r)
    return std::unexpected(std::move(r.error()));
  return f(*r);
}

// The cast itself checks nothing. The value must already fit, either through read_varint's limit
// or through the width given to take_fixed.
template <typename To>
CodecResult<To> narrow(CodecResult<std::uint64_t>&& r) {
  return map<To>(std::move(r), [](std::uint64_t v) { return static_cast<To>(v); });
}

}  // namespace

CodecError CodecError::custom(std::string text, std::optional<ErrorSource> source) {
  return CodecError{.kind = Kind::kCustom, .text = std::move(text), .source = std::move(source)};
}

// Kinds that mention a value use the fields filled in by error(); a custom error returns its own
// text as it is.
std::string CodecError::message() const {
  switch (kind) {
    case Kind::kUnexpectedEnd:
      return "unexpected end of input";
    case Kind::kTrailingBytes:
      return "Slice had bytes remaining after deserialization";
    case Kind::kWideMarker:
      return "Invalid value (u128 range): you may have a version or configuration disagreement?";
    case Kind::kExtensionMarker:
      return "Byte 255 is treated as an extension point; it should not be encoding anything.";
    case Kind::kOutOfRange:
    case Kind::kInvalidValue:
      return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
    case Kind::kInvalidBool:
      return fmt::format("invalid value: integer `{}`, expected a boolean (0 or 1)", value);
    case Kind::kInvalidOptionTag:
      return fmt::format("invalid value: integer `{}`, expected an option tag (0 or 1)", value);
    case Kind::kInvalidUtf8:
      return "invalid value: byte string, expected UTF-8 text";
    case Kind::kInvalidLength:
      return fmt::format("invalid length {}, expected {}", value, expected);
    case Kind::kCustom:
      return text;
  }
  return "invalid binary encoding";
}

// --- writer ---

void CodecWriter::put(const std::uint8_t* data, std::size_t n) {
  // The size is counted even without an output buffer, so a writer with a null out_ measures an
  // encoding without storing it.
  size_ += n;
  if (out_ != nullptr && n > 0)
    out_->insert(out_->end(), data, data + n);
}

// The width must be at most 8, the size of the buffer. 0x0102 at width 2 is written as 02 01 in
// little-endian order and 01 02 otherwise.
void CodecWriter::put_fixed(std::uint64_t v, std::size_t width) {
  std::uint8_t buf[8];
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (order_ == ByteOrder::kLittle ? i : width - 1 - i);
    buf[i] = static_cast<std::uint8_t>(v >> shift);
  }
  put(buf, width);
}

// Picks the shortest form. 250 takes one byte, while 251 collides with a marker and takes three:
// 251, then 251 and 0 in little-endian order.
void CodecWriter::write_varint(std::uint64_t v) {
  if (v < kMarker16) {
    write_u8(static_cast<std::uint8_t>(v));
  } else if (v <= std::numeric_limits<std::uint16_t>::max()) {
    write_u8(kMarker16);
    put_fixed(v, 2);
  } else if (v <= std::numeric_limits<std::uint32_t>::max()) {
    write_u8(kMarker32);
    put_fixed(v, 4);
  } else {
    write_u8(kMarker64);
    put_fixed(v, 8);
  }
}

// Without the zig-zag step a small negative number would need the full nine bytes; -1 takes one.
void CodecWriter::write_i64(std::int64_t v) {
  write_varint(zigzag_encode(v));
}

// Floats go out as their raw bit pattern at fixed width, with no marker, in the writer's byte
// order.
void CodecWriter::write_f32(float v) {
  put_fixed(std::bit_cast<std::uint32_t>(v), 4);
}

void CodecWriter::write_f64(double v) {
  put_fixed(std::bit_cast<std::uint64_t>(v), 8);
}

// --- reader ---

CodecResult<void> CodecReader::finish() const {
  // Meant for the end of a message, after the last field: it consumes nothing and fails if input
  // is left.
  if (remaining() != 0)
    return std::unexpected(error(CodecError::Kind::kTrailingBytes));
  return {};
}

CodecResult<ByteSpan> CodecReader::read_raw(std::size_t n) {
  // Comparing with what remains, rather than adding n to the position, cannot overflow for a huge
  // n. A failed read leaves the position where it was.
  if (n > remaining())
    return std::unexpected(error(CodecError::Kind::kUnexpectedEnd));
  // The span points into the input and copies nothing, so the input has to outlive it.
  ByteSpan out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CodecResult<std::uint64_t> CodecReader::take_fixed(std::size_t width) {
  auto bytes = read_raw(width);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Mirrors put_fixed, so reader and writer must use the same byte order.
    const std::size_t shift = 8 * (order_ == ByteOrder::kLittle ? i : width - 1 - i);
    v |= static_cast<std::uint64_t>((*bytes)[i]) << shift;
  }
  return v;
}

CodecResult<std::uint8_t> CodecReader::read_u8() {
  auto bytes = read_raw(1);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  return (*bytes)[0];
}

CodecResult<std::int8_t> CodecReader::read_i8() {
  return map<std::int8_t>(read_u8(), [](std::uint8_t b) { return static_cast<std::int8_t>(b); });
}

CodecResult<bool> CodecReader::read_bool() {
  auto b = read_u8();
  if (!b)
    return std::unexpected(std::move(b.error()));
  // Values from 2 to 255 are refused rather than taken as true.
  if (*b > 1)
    return std::unexpected(error(CodecError::Kind::kInvalidBool, *b));
  return *b == 1;
}

CodecResult<bool> CodecReader::read_option_tag() {
  auto b = read_u8();
  if (!b)
    return std::unexpected(std::move(b.error()));
  if (*b > 1)
    return std::unexpected(error(CodecError::Kind::kInvalidOptionTag, *b));
  return *b == 1;
}

// Reads a marker or a small value, then checks the result against the caller's limit. The type
// name serves only the error text.
CodecResult<std::uint64_t> CodecReader::read_varint(std::uint64_t max, const char* type_name) {
  auto marker = read_u8();
  if (!marker)
    return std::unexpected(std::move(marker.error()));
  CodecResult<std::uint64_t> v;
  switch (*marker) {
    case kMarker16:
      v = take_fixed(2);
      break;
    case kMarker32:
      v = take_fixed(4);
      break;
    case kMarker64:
      v = take_fixed(8);
      break;
    case kMarker128:
      return std::unexpected(error(CodecError::Kind::kWideMarker));
    case 255:
      return std::unexpected(error(CodecError::Kind::kExtensionMarker));
    default:
      // 0 to 250: the byte is the number, and nothing more is read.
      v = *marker;
  }
  // The limit applies to the value, not to the marker. A u16 field accepts a 32-bit form that
  // holds 5, but 65536 fails with kOutOfRange.
  if (v && *v > max)
    return std::unexpected(error(CodecError::Kind::kOutOfRange, *v, type_name));
  return v;
}

CodecResult<std::uint16_t> CodecReader::read_u16() {
  return narrow<std::uint16_t>(read_varint(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

CodecResult<std::uint32_t> CodecReader::read_u32() {
  return narrow<std::uint32_t>(read_varint(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

CodecResult<std::uint64_t> CodecReader::read_u64() {
  // The limit is the whole 64-bit range, so this call cannot fail with kOutOfRange.
  return read_varint(std::numeric_limits<std::uint64_t>::max(), "u64");
}

// A signed field of width w is the zig-zag form of a w-bit unsigned value, which maps
// back into the signed range whole.
CodecResult<std::int16_t> CodecReader::read_i16() {
  // The limit is that of u16, not of i16: the largest encoded value, 65535, decodes to -32768.
  return map<std::int16_t>(
      read_varint(std::numeric_limits<std::uint16_t>::max(), "i16"),
      [](std::uint64_t v) { return static_cast<std::int16_t>(zigzag_decode(v)); });
}

CodecResult<std::int32_t> CodecReader::read_i32() {
  return map<std::int32_t>(
      read_varint(std::numeric_limits<std::uint32_t>::max(), "i32"),
      [](std::uint64_t v) { return static_cast<std::int32_t>(zigzag_decode(v)); });
}

CodecResult<std::int64_t> CodecReader::read_i64() {
  return map<std::int64_t>(read_varint(std::numeric_limits<std::uint64_t>::max(), "i64"),
                           zigzag_decode);
}

CodecResult<std::size_t> CodecReader::read_length() {
  // Where size_t is narrower than 64 bits, a length that does not fit is an error here instead of
  // being cut down.
  return narrow<std::size_t>(read_varint(std::numeric_limits<std::size_t>::max(), "usize"));
}

CodecResult<std::uint32_t> CodecReader::read_variant_index(std::uint32_t variant_count) {
  auto index = read_u32();
  if (!index)
    return std::unexpected(std::move(index.error()));
  // With three variants the indexes 0 to 2 pass; with a count of 0 every index fails.
  if (*index >= variant_count) {
    return std::unexpected(error(CodecError::Kind::kInvalidValue, *index,
                                 fmt::format("variant index 0 <= i < {}", variant_count)));
  }
  return *index;
}

CodecResult<std::uint16_t> CodecReader::read_fixed_u16() {
  // No marker is expected here, so a byte such as 251 is plain data. Two bytes always fit the
  // cast.
  return narrow<std::uint16_t>(take_fixed(2));
}

CodecResult<std::uint32_t> CodecReader::read_fixed_u32() {
  return narrow<std::uint32_t>(take_fixed(4));
}

CodecResult<std::uint64_t> CodecReader::read_fixed_u64() {
  return take_fixed(8);
}

CodecResult<float> CodecReader::read_f32() {
  return map<float>(take_fixed(4), [](std::uint64_t v) {
    // Narrowed to 32 bits first, because bit_cast needs source and target of equal size.
    return std::bit_cast<float>(static_cast<std::uint32_t>(v));
  });
}

CodecResult<double> CodecReader::read_f64() {
  return map<double>(take_fixed(8), [](std::uint64_t v) { return std::bit_cast<double>(v); });
}

CodecResult<ByteSpan> CodecReader::read_bytes() {
  auto n = read_length();
  if (!n)
    return std::unexpected(std::move(n.error()));
  // A length beyond the end of the input fails in read_raw before anything is allocated, though
  // the length prefix itself has been consumed by then.
  return read_raw(*n);
}

CodecResult<ByteSpan> CodecReader::read_bytes_of_length(std::size_t n) {
  auto found = read_length();
  if (!found)
    return std::unexpected(std::move(found.error()));
  // The prefix must equal n even though the caller already knows the size; the error reports the
  // length found.
  if (*found != n) {
    return std::unexpected(
        error(CodecError::Kind::kInvalidLength, *found, fmt::format("an array of length {}", n)));
  }
  return read_raw(n);
}

CodecResult<std::string_view> CodecReader::read_string() {
  auto bytes = read_bytes();
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  if (!is_utf8(*bytes))
    return std::unexpected(error(CodecError::Kind::kInvalidUtf8));
  // The view shares the input's memory and has no terminating zero of its own, so it must be
  // copied if it is to outlive the input.
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace tolvenmark::common
