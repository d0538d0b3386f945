// The compact binary codec: integer forms in both byte orders, the refusals with their
// texts, and a nested record of the kinds the e-cash and directory records use.
#include "common/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"

namespace tolvenmark::common {
namespace {

// Takes value() without a check, so it is only for literals known to be well-formed hex.
Bytes hex(std::string_view s) {
  return hex_decode(s).value();
}

// Discards the value but keeps the error, so that readers with different result types all fit the
// single function pointer type in the refusal table.
template <typename T>
CodecResult<void> drop(CodecResult<T> r) {
  if (!r)
    return std::unexpected(r.error());
  return {};
}

// Values up to 250 are their own single byte. From 251 on, a marker byte says how many bytes
// follow: fb for two, fc for four, fd for eight. 251 is the first to need a marker because its own
// byte, fb, already is one.
TEST(Codec, VariableLengthUnsignedForms) {
  struct Case {
    std::uint64_t value;
    ByteOrder order;
    const char* bytes;
  };
  // The byte order affects only the bytes after the marker: 300 is 0x012c, so it reads fb 2c 01 in
  // little-endian and fb 01 2c in big-endian. The rows sit on both sides of each change of width.
  const Case cases[] = {
      {0, ByteOrder::kLittle, "00"},
      {250, ByteOrder::kLittle, "fa"},
      {251, ByteOrder::kLittle, "fbfb00"},
      {300, ByteOrder::kLittle, "fb2c01"},
      {300, ByteOrder::kBig, "fb012c"},
      {65535, ByteOrder::kLittle, "fbffff"},
      {65536, ByteOrder::kLittle, "fc00000100"},
      {65536, ByteOrder::kBig, "fc00010000"},
      {4294967295, ByteOrder::kBig, "fcffffffff"},
      {4294967296, ByteOrder::kLittle, "fd0000000001000000"},
      {4294967296, ByteOrder::kBig, "fd0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), ByteOrder::kBig, "fdffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The writer must pick the shortest form, as each row lists exactly one accepted encoding.
    EXPECT_EQ(hex_encode(encode(c.order, [&](CodecWriter& w) { w.write_u64(c.value); })), c.bytes);
    const Bytes in = hex(c.bytes);
    CodecReader r(c.order, in);
    EXPECT_EQ(r.read_u64().value(), c.value);
    // finish() succeeds only if read_u64 consumed the marker and its whole payload, which the
    // value alone would not prove.
    EXPECT_TRUE(r.finish().has_value());
  }
}

// What counts is the decoded value and not the width it was written in, so a small number in a
// wide form is still good for a narrow field.
TEST(Codec, ReadersAcceptLongerFormsAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* bytes;
    ByteOrder order;
    std::optional<std::uint64_t> u16;  // none: refused
    std::optional<std::uint64_t> u32;
  };
  // In the fourth row the little-endian payload 00 00 01 00 is 65536, one more than 16 bits hold,
  // so read_u16 refuses it while read_u32 takes it.
  const Case cases[] = {
      {"fb0002", ByteOrder::kBig, 2, 2},              // count 2 in the 16-bit form
      {"fc02000000", ByteOrder::kLittle, 2, 2},       // 2 in the 32-bit form
      {"fd0000000000000005", ByteOrder::kBig, 5, 5},  // 5 in the 64-bit form
      {"fc00000100", ByteOrder::kLittle, std::nullopt, 65536},
      {"fd0000000100000000", ByteOrder::kBig, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes in = hex(c.bytes);
    // Each width gets its own reader, because a read moves the position and the second would
    // otherwise start after the number.
    CodecReader r16(c.order, in);
    auto v16 = r16.read_u16();
    CodecReader r32(c.order, in);
    auto v32 = r32.read_u32();
    if (c.u16) {
      EXPECT_EQ(v16.value(), *c.u16);
    } else {
      EXPECT_EQ(v16.error().kind, CodecError::Kind::kOutOfRange);
    }
    if (c.u32) {
      EXPECT_EQ(v32.value(), *c.u32);
    } else {
      // The number in this text can be fixed because just one row, the big-endian fd form of 2^32,
      // is refused for u32.
      EXPECT_EQ(v32.error().message(), "invalid value: integer `4294967296`, expected u32");
    }
  }
}

TEST(Codec, RefusalsCarryTheirTexts) {
  struct Case {
    const char* bytes;
    // A plain function pointer is enough here, since the lambdas in the table capture nothing.
    CodecResult<void> (*read)(CodecReader&);
    const char* message;
  };
  auto u64 = [](CodecReader& r) { return drop(r.read_u64()); };
  auto len = [](CodecReader& r) { return drop(r.read_length()); };
  // "fe" holds nothing but the marker and still gives the u128 text, so the marker is refused
  // before any payload is asked for. "fb01" promises two bytes and has one; "0561620063" announces
  // five and has four. Both end as a lack of input.
  const Case cases[] = {
      {"fe00000000000000000000000000000000", u64,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"fe", len,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"ff", u64, "Byte 255 is treated as an extension point; it should not be encoding anything."},
      {"fb01", u64, "unexpected end of input"},
      {"", u64, "unexpected end of input"},
      {"02", [](CodecReader& r) { return drop(r.read_bool()); },
       "invalid value: integer `2`, expected a boolean (0 or 1)"},
      {"02", [](CodecReader& r) { return drop(r.read_option_tag()); },
       "invalid value: integer `2`, expected an option tag (0 or 1)"},
      {"04", [](CodecReader& r) { return drop(r.read_variant_index(4)); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      // A group element with the wrong length prefix is refused before its bytes.
      {"2f"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000",
       [](CodecReader& r) { return drop(r.read_bytes_of_length(48)); },
       "invalid length 47, expected an array of length 48"},
      {"0561620063", [](CodecReader& r) { return drop(r.read_bytes()); },
       "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Bytes in = hex(c.bytes);
    CodecReader r(ByteOrder::kLittle, in);
    auto result = c.read(r);
    // ASSERT stops the test here, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Zig-zag maps n >= 0 to 2n and n < 0 to -2n - 1, so numbers near zero stay short whatever their
// sign. 2025 becomes 4050, which is 0x0fd2. -126 becomes 251, the first value that needs the fb
// marker, hence fb 00 fb.
TEST(Codec, ZigZagSignedIntegers) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {2025, "fb0fd2"},  // a year as the ticket book writes it (big-endian)
      {-126, "fb00fb"},
      {std::numeric_limits<std::int64_t>::min(), "fdffffffffffffffff"},
      {std::numeric_limits<std::int64_t>::max(), "fdfffffffffffffffe"},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(hex_encode(encode(ByteOrder::kBig, [&](CodecWriter& w) { w.write_i64(value); })),
              bytes);
    const Bytes in = hex(bytes);
    CodecReader r(ByteOrder::kBig, in);
    EXPECT_EQ(r.read_i64().value(), value);
  }
  // A 32-bit field covers the whole zig-zag range of 32 bits and refuses beyond it.
  const Bytes min32 = hex("fcffffffff");
  // 0xffffffff is odd, so it stands for -(2^32 - 1 + 1) / 2 = -2^31, the lowest 32-bit integer.
  EXPECT_EQ(CodecReader(ByteOrder::kBig, min32).read_i32().value(),
            std::numeric_limits<std::int32_t>::min());
  // 2^32 is the zig-zag form of 2^31, one above the largest 32-bit integer.
  const Bytes wide = hex("fd0000000100000000");
  EXPECT_EQ(CodecReader(ByteOrder::kBig, wide).read_i32().error().kind,
            CodecError::Kind::kOutOfRange);
}

TEST(Codec, TextMustBeWellFormedUtf8) {
  // The first byte of each entry is the length prefix; the good four-character sample has 2 + 3 +
  // 4 = 9 bytes after it.
  const std::pair<const char*, bool> cases[] = {
      {"03616263", true},    {"09c3a9e282acf09f9880", true},  // é € 😀
      {"02c080", false},                                      // overlong
      {"03eda080", false},                                    // surrogate
      {"04f4908080", false},                                  // above U+10FFFF
      {"02e282", false},                                      // cut short
      {"0180", false},                                        // lone continuation byte
  };
  for (const auto& [bytes, ok] : cases) {
    SCOPED_TRACE(bytes);
    const Bytes in = hex(bytes);
    CodecReader r(ByteOrder::kLittle, in);
    auto text = r.read_string();
    EXPECT_EQ(text.has_value(), ok);
    if (!ok) {
      // Even the row that is cut short is a text error and not an end of input: its prefix says
      // two bytes and two are there, but they are only part of a three-byte character.
      EXPECT_EQ(text.error().kind, CodecError::Kind::kInvalidUtf8);
    }
  }
}

// A record shaped like those of the e-cash and directory records: fixed-size group
// bytes with a length prefix, integers, an optional text, an enum, a sequence of
// nested records and fixed-width fields.
struct Inner {
  std::uint32_t timestamp;
  std::uint8_t kind;
  bool operator==(const Inner&) const = default;
};

// The defaulted comparison covers each field, so a field added here but forgotten in write_outer
// or read_outer can make the round trip fail, provided sample() gives it a value of its own. A NaN
// ratio would never compare equal.
struct Outer {
  std::array<std::uint8_t, 48> point;
  std::uint64_t epoch;
  std::optional<std::string> host;
  std::uint32_t variant;  // 0..2
  std::vector<Inner> items;
  std::uint64_t fixed;
  double ratio;
  bool operator==(const Outer&) const = default;
};

// The bytes carry no field names, so the order of these calls is the format. read_outer has to
// make the matching reads in the same order.
void write_outer(CodecWriter& w, const Outer& o) {
  w.write_bytes(o.point);
  w.write_u64(o.epoch);
  // The tag is written even when there is no host, as it is what tells the reader whether text
  // follows.
  w.write_option_tag(o.host.has_value());
  if (o.host)
    w.write_string(*o.host);
  w.write_variant_index(o.variant);
  w.write_length(o.items.size());
  for (const auto& i : o.items) {
    w.write_u32(i.timestamp);
    w.write_u8(i.kind);
  }
  // Takes eight bytes whatever the value and has no marker, unlike write_u64.
  w.write_fixed_u64(o.fixed);
  w.write_f64(o.ratio);
}

// Stops at the first failed read and passes that error on unchanged, which lets the truncation
// test check its kind. The record starts uninitialised, but it is returned only after every field
// has been assigned.
CodecResult<Outer> read_outer(CodecReader& r) {
  Outer o;
  // The length given here must equal the size of Outer::point, since the copy below has no bound
  // of its own.
  auto point = r.read_bytes_of_length(48);
  if (!point)
    return std::unexpected(point.error());
  std::copy(point->begin(), point->end(), o.point.begin());
  auto epoch = r.read_u64();
  if (!epoch)
    return std::unexpected(epoch.error());
  o.epoch = *epoch;
  auto host = read_optional(r, [](CodecReader& r) -> CodecResult<std::string> {
    auto text = r.read_string();
    if (!text)
      return std::unexpected(text.error());
    // Builds a std::string so that the record owns its host text.
    return std::string(*text);
  });
  if (!host)
    return std::unexpected(host.error());
  o.host = std::move(*host);
  // The argument is the number of variants and not the highest index: 3 admits 0, 1 and 2.
  auto variant = r.read_variant_index(3);
  if (!variant)
    return std::unexpected(variant.error());
  o.variant = *variant;
  auto items = read_sequence(r, [](CodecReader& r) -> CodecResult<Inner> {
    auto t = r.read_u32();
    if (!t)
      return std::unexpected(t.error());
    auto k = r.read_u8();
    if (!k)
      return std::unexpected(k.error());
    return Inner{*t, *k};
  });
  if (!items)
    return std::unexpected(items.error());
  o.items = std::move(*items);
  auto fixed = r.read_fixed_u64();
  if (!fixed)
    return std::unexpected(fixed.error());
  o.fixed = *fixed;
  auto ratio = r.read_f64();
  if (!ratio)
    return std::unexpected(ratio.error());
  o.ratio = *ratio;
  return o;
}

class CodecRecord : public ::testing::TestWithParam<ByteOrder> {
 protected:
  // The values are picked for their encoded size: 2^32 needs the nine-byte form, while the
  // timestamps 65536 and 7 take five bytes and one. Variant 2 is the highest allowed, and 0.25 is
  // exact in binary.
  Outer sample() const {
    Outer o{};
    for (std::size_t i = 0; i < o.point.size(); ++i)
      o.point[i] = static_cast<std::uint8_t>(i);
    o.epoch = 1ull << 32;
    o.host = "gateway.example";
    o.variant = 2;
    o.items = {{65536, 1}, {7, 0}};
    o.fixed = 0x0102030405060708;
    o.ratio = 0.25;
    return o;
  }
};

TEST_P(CodecRecord, RoundTripsAndSizesTheBufferExactly) {
  const Outer o = sample();
  const Bytes bytes = encode(GetParam(), [&](CodecWriter& w) { write_outer(w, o); });
  // Holds only if the buffer was allocated at its final size; growing it step by step would
  // normally leave spare capacity.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  // 1+48, 9, 1+1+15, 1, 1 + (5+1) + (1+1), 8, 8
  EXPECT_EQ(bytes.size(), 49u + 9 + 17 + 1 + 9 + 8 + 8);
  // The length prefix 48 is below 251, so it is one byte in either order.
  EXPECT_EQ(bytes[0], 48);

  auto back = decode(bytes, GetParam(), Leftover::kRefuse, read_outer);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, o);
}

TEST_P(CodecRecord, LeftoverBytesAreTheCallersRule) {
  Bytes bytes = encode(GetParam(), [&](CodecWriter& w) { write_outer(w, sample()); });
  // The record itself stays intact, so read_outer succeeds and only the leftover rule given to
  // decode settles the outcome.
  bytes.push_back(0);
  auto refused = decode(bytes, GetParam(), Leftover::kRefuse, read_outer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CodecError::Kind::kTrailingBytes);
  EXPECT_EQ(refused.error().message(), "Slice had bytes remaining after deserialization");
  EXPECT_TRUE(decode(bytes, GetParam(), Leftover::kAllow, read_outer).has_value());
}

TEST_P(CodecRecord, EveryTruncationFails) {
  const Bytes bytes = encode(GetParam(), [&](CodecWriter& w) { write_outer(w, sample()); });
  // Tries every proper prefix, from 0 bytes to one short of the whole. What is present is still
  // valid, so running out of input is the only error that may appear.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode(ByteSpan(bytes).first(n), GetParam(), Leftover::kRefuse, read_outer);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, CodecError::Kind::kUnexpectedEnd) << n;
  }
}

// Runs each TEST_P above once per byte order.
INSTANTIATE_TEST_SUITE_P(BothOrders,
                         CodecRecord,
                         ::testing::Values(ByteOrder::kLittle, ByteOrder::kBig));

TEST(Codec, HugeCountsFailOnTheInputNotOnMemory) {
  // Announces 2^64 - 1 elements and supplies a single byte. Reserving room for the announced count
  // would fail before the missing input was noticed.
  const Bytes in = hex("fdffffffffffffffff01");
  CodecReader r(ByteOrder::kLittle, in);
  auto seq = read_sequence(r, [](CodecReader& r) { return r.read_u8(); });
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().kind, CodecError::Kind::kUnexpectedEnd);
  // Needs a new reader, since the first one has already moved past the count.
  CodecReader r2(ByteOrder::kLittle, in);
  EXPECT_EQ(r2.read_bytes().error().kind, CodecError::Kind::kUnexpectedEnd);
}

TEST(Codec, FixedWidthFieldsFollowTheByteOrder) {
  // None of these fields has a marker, so the output is exactly 2 + 4 + 4 = 10 bytes. 1.0f has the
  // bit pattern 0x3f800000, which is reversed like an integer in little-endian.
  auto both = [](CodecWriter& w) {
    w.write_fixed_u16(0x0102);
    w.write_fixed_u32(0x03040506);
    w.write_f32(1.0f);
  };
  EXPECT_EQ(hex_encode(encode(ByteOrder::kBig, both)), "0102030405063f800000");
  EXPECT_EQ(hex_encode(encode(ByteOrder::kLittle, both)), "0201060504030000803f");
  const Bytes in = hex("0201060504030000803f");
  CodecReader r(ByteOrder::kLittle, in);
  EXPECT_EQ(r.read_fixed_u16().value(), 0x0102);
  EXPECT_EQ(r.read_fixed_u32().value(), 0x03040506u);
  EXPECT_EQ(r.read_f32().value(), 1.0f);
}

TEST(Codec, CustomErrorsKeepTheirTextAndSource) {
  CodecError e = CodecError::custom("Could not decode scalar", ErrorSource("not canonical"));
  EXPECT_EQ(e.message(), "Could not decode scalar");
  // message() leaves the source out; describe() appends it after a colon.
  EXPECT_EQ(describe(e), "Could not decode scalar: not canonical");
}

}  // namespace
}  // namespace tolvenmark::common
