// The compact binary encoding: records as their fields in order, variable-length
// integers, length-prefixed text, bytes and sequences, in either byte order.
//
// Integers of 16 to 64 bits, lengths and counts are written as one byte when below
// 251, else as a marker (251, 252, 253) and 2, 4 or 8 bytes in the configured order.
// Writers use the shortest form; readers accept any of the longer forms for any value.
// The directory API uses little-endian; e-cash and ticket-book records big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tolvenmark::common {

enum class ByteOrder { kLittle, kBig };

// Whether bytes may follow the top-level record.
enum class Leftover { kRefuse, kAllow };

struct CodecError {
  enum class Kind {
    kUnexpectedEnd,     // the input ended inside a value
    kTrailingBytes,     // bytes left after the record
    kWideMarker,        // marker 254 (a 128-bit value) where at most 64 bits fit
    kExtensionMarker,   // marker 255
    kOutOfRange,        // `value` does not fit the field (`expected` names it, e.g. "u32")
    kInvalidBool,       // `value` is the byte
    kInvalidOptionTag,  // `value` is the byte
    kInvalidUtf8,
    kInvalidLength,  // `value` is the length found, `expected` says what was needed
    kInvalidValue,   // `value` is the integer found, `expected` says what was needed
    kCustom,         // a record's own check; `text` is the whole message
  };

  Kind kind;
  std::uint64_t value = 0;
  std::string expected = {};
  std::string text = {};
  std::optional<ErrorSource> source = {};

  static CodecError custom(std::string text, std::optional<ErrorSource> source = std::nullopt);
  std::string message() const;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

class CodecWriter {
 public:
  // Appends to `out`.
  CodecWriter(ByteOrder order, Bytes& out) : order_(order), out_(&out) {}
  // Only counts, so a buffer can be sized exactly before the real write (no reallocation
  // leaves copies of secret bytes behind).
  static CodecWriter counting(ByteOrder order) { return CodecWriter(order); }

  ByteOrder order() const { return order_; }
  // Bytes written (or counted) by this writer.
  std::size_t size() const { return size_; }

  void write_u8(std::uint8_t v) { put(&v, 1); }
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  // Variable-length forms, for u16, u32, u64 fields.
  void write_u16(std::uint16_t v) { write_varint(v); }
  void write_u32(std::uint32_t v) { write_varint(v); }
  void write_u64(std::uint64_t v) { write_varint(v); }
  // Zig-zag (0, -1, 1, -2 as 0, 1, 2, 3), then variable-length.
  void write_i16(std::int16_t v) { write_i64(v); }
  void write_i32(std::int32_t v) { write_i64(v); }
  void write_i64(std::int64_t v);
  // Lengths and element counts of sequences and maps.
  void write_length(std::size_t n) { write_varint(n); }
  void write_variant_index(std::uint32_t index) { write_varint(index); }
  void write_option_tag(bool present) { write_u8(present ? 1 : 0); }

  // Fixed-width integers in the configured order (byte forms outside the variable form).
  void write_fixed_u16(std::uint16_t v) { put_fixed(v, 2); }
  void write_fixed_u32(std::uint32_t v) { put_fixed(v, 4); }
  void write_fixed_u64(std::uint64_t v) { put_fixed(v, 8); }
  void write_f32(float v);
  void write_f64(double v);

  // Fixed-size arrays: the bytes alone.
  void write_raw(ByteSpan bytes) { put(bytes.data(), bytes.size()); }
  // Byte strings: length, then the bytes.
  void write_bytes(ByteSpan bytes) {
    write_length(bytes.size());
    write_raw(bytes);
  }
  void write_string(std::string_view text) { write_bytes(as_bytes(text)); }

 private:
  explicit CodecWriter(ByteOrder order) : order_(order), out_(nullptr) {}
  void write_varint(std::uint64_t v);
  void put_fixed(std::uint64_t v, std::size_t width);
  void put(const std::uint8_t* data, std::size_t n);

  ByteOrder order_;
  Bytes* out_;
  std::size_t size_ = 0;
};

// Reads from a span it does not own; views it returns point into that span.
// Nothing is read past the span and no limit is put on lengths or counts.
class CodecReader {
 public:
  CodecReader(ByteOrder order, ByteSpan input) : order_(order), input_(input) {}

  ByteOrder order() const { return order_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  // Refuses leftover bytes.
  CodecResult<void> finish() const;

  CodecResult<std::uint8_t> read_u8();
  CodecResult<std::int8_t> read_i8();
  CodecResult<bool> read_bool();
  CodecResult<std::uint16_t> read_u16();
  CodecResult<std::uint32_t> read_u32();
  CodecResult<std::uint64_t> read_u64();
  CodecResult<std::int16_t> read_i16();
  CodecResult<std::int32_t> read_i32();
  CodecResult<std::int64_t> read_i64();
  CodecResult<std::size_t> read_length();
  // Refuses an index of `variant_count` or more.
  CodecResult<std::uint32_t> read_variant_index(std::uint32_t variant_count);
  // True when a value follows.
  CodecResult<bool> read_option_tag();

  CodecResult<std::uint16_t> read_fixed_u16();
  CodecResult<std::uint32_t> read_fixed_u32();
  CodecResult<std::uint64_t> read_fixed_u64();
  CodecResult<float> read_f32();
  CodecResult<double> read_f64();

  CodecResult<ByteSpan> read_raw(std::size_t n);
  template <std::size_t N>
  CodecResult<std::array<std::uint8_t, N>> read_array() {
    auto bytes = read_raw(N);
    if (!bytes)
      return std::unexpected(std::move(bytes.error()));
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  // A length-prefixed byte string.
  CodecResult<ByteSpan> read_bytes();
  // A length-prefixed byte string whose length must be exactly `n`; any other length
  // is an invalid length expecting "an array of length n".
  CodecResult<ByteSpan> read_bytes_of_length(std::size_t n);
  // A length-prefixed UTF-8 text.
  CodecResult<std::string_view> read_string();

 private:
  CodecResult<std::uint64_t> read_varint(std::uint64_t max, const char* type_name);
  CodecResult<std::uint64_t> take_fixed(std::size_t width);

  ByteOrder order_;
  ByteSpan input_;
  std::size_t pos_ = 0;
};

// Reads a count, then that many elements with `read_element(reader)`, which returns a
// CodecResult<T>.
template <typename F>
auto read_sequence(CodecReader& reader, F&& read_element)
    -> CodecResult<std::vector<typename std::invoke_result_t<F&, CodecReader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, CodecReader&>::value_type;
  auto count = reader.read_length();
  if (!count)
    return std::unexpected(std::move(count.error()));
  std::vector<T> out;
  // The count is untrusted: never reserve more than the input could hold.
  out.reserve(std::min(*count, reader.remaining()));
  for (std::size_t i = 0; i < *count; ++i) {
    auto element = read_element(reader);
    if (!element)
      return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

// Reads an option tag, then the value with `read_value(reader)` when one is present.
template <typename F>
auto read_optional(CodecReader& reader, F&& read_value)
    -> CodecResult<std::optional<typename std::invoke_result_t<F&, CodecReader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, CodecReader&>::value_type;
  auto present = reader.read_option_tag();
  if (!present)
    return std::unexpected(std::move(present.error()));
  if (!*present)
    return std::optional<T>();
  auto value = read_value(reader);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Reads one top-level record with `read_record(reader)`, which returns a CodecResult<T>.
template <typename F>
auto decode(ByteSpan input, ByteOrder order, Leftover leftover, F&& read_record)
    -> std::invoke_result_t<F&, CodecReader&> {
  CodecReader reader(order, input);
  auto record = read_record(reader);
  if (record && leftover == Leftover::kRefuse) {
    if (auto done = reader.finish(); !done)
      return std::unexpected(std::move(done.error()));
  }
  return record;
}

// Writes one record with `write_record(writer)` into a buffer of exactly its size.
template <typename F>
Bytes encode(ByteOrder order, F&& write_record) {
  CodecWriter counter = CodecWriter::counting(order);
  write_record(counter);
  Bytes out;
  out.reserve(counter.size());
  CodecWriter writer(order, out);
  write_record(writer);
  return out;
}

}  // namespace tolvenmark::common
