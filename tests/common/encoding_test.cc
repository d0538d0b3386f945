// Hex, base64, base58 and bech32 against their published vectors.
#include <gtest/gtest.h>

#include "common/base58.h"
#include "common/base64.h"
#include "common/bech32.h"
#include "common/hex.h"

namespace tolvenmark::common {
namespace {

TEST(Hex, WritesLowerReadsEitherCase) {
  // Mixed case in the initializer makes no difference to the bytes; it is the decoder input below
  // that tests both cases.
  Bytes b = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(hex_encode(b), "00abcdff");
  EXPECT_EQ(hex_decode("00ABcdFF").value(), b);
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, RefusesWithoutEchoingInput) {
  // Three digits fail on the count alone, whereas "zz" has an even length and so gets as far as
  // the check of its characters.
  EXPECT_EQ(hex_decode("abc").error(), HexError::kOddLength);
  EXPECT_EQ(hex_decode("zz").error(), HexError::kInvalidChar);
  EXPECT_EQ(message(HexError::kInvalidChar), "Invalid character");
  std::array<std::uint8_t, 2> out{};
  // Two bytes need exactly four digits. Six valid ones are refused rather than cut to fit the
  // buffer.
  EXPECT_EQ(hex_decode_into("aabbcc", out).error(), HexError::kWrongLength);
  EXPECT_TRUE(hex_decode_into("aabb", out).has_value());
  EXPECT_EQ(out[1], 0xbb);
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 meet each remainder modulo 3, and so each amount of padding: none, one or two
  // signs.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(to_string(*back), plain);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // A length that is no multiple of four is reported ahead of bad characters, which is why "Zm9v"
  // with a newline is a length error. In "Zh==" the h is 33, binary 100001: its top two bits
  // complete the byte for "f" and the other four, 0001, should be zero. The accepted "Zg==" has g,
  // 32, with those bits clear.
  const std::pair<const char*, Base64Error> cases[] = {
      {"Zg", Base64Error::kInvalidLength},  // padding missing
      {"Zg=", Base64Error::kInvalidLength},
      {"Zh==", Base64Error::kTrailingBits},  // non-zero bits after the data
      {"Zm9=", Base64Error::kTrailingBits},
      {"Zg=a", Base64Error::kInvalidPadding},  // padding inside
      {"Z===", Base64Error::kInvalidPadding},
      {"====", Base64Error::kInvalidPadding},
      {"Zm9v\n", Base64Error::kInvalidLength},
      {"Zm 9", Base64Error::kInvalidSymbol},
      {"Zm-_", Base64Error::kInvalidSymbol},  // URL-safe alphabet is not standard
      {"Zm8==", Base64Error::kInvalidLength},
  };
  for (const auto& [text, want] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(Base64, UrlSafeUnpadded) {
  // These 24 bits split into the groups 62, 63, 62, 63, the two values whose symbols differ
  // between the alphabets, so each character shows which one is in use.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_").value(), b);
  EXPECT_EQ(base64url_encode(as_bytes("f")), "Zg");
  // Padding is refused here even where the standard alphabet would require it.
  EXPECT_EQ(base64url_decode("Zg==").error(), Base64Error::kInvalidPadding);
  EXPECT_EQ(base64url_decode("Zh").error(), Base64Error::kTrailingBits);
}

// Vectors from the base58 draft and Bitcoin's test data.
TEST(Base58, PublicVectors) {
  // Each leading zero byte becomes one "1", because a number alone would lose it: ten zero bytes
  // give ten ones. Otherwise the bytes form one big number: 0x61 is 97 = 1 * 58 + 39, and digits 1
  // and 39 are "2" and "g".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
  };
  for (const auto& [hex, text] : cases) {
    Bytes raw = hex_decode(hex).value();
    EXPECT_EQ(base58_encode(raw), text) << hex;
    auto back = base58_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, raw) << text;
  }
}

TEST(Base58, RefusesCharactersOutsideAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "abc+", "ab c", "\xc3\xa9"}) {
    auto r = base58_decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), Base58Error::kInvalidCharacter);
  }
}

// BIP-173 valid and invalid checksums.
TEST(Bech32, Bip173Valid) {
  // The last "1" is the separator, so a prefix may contain that digit: the entry starting with
  // "11" has the prefix "1".
  const std::string cases[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11" + std::string(82, 'q') + "c8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const auto& t : cases) {
    auto r = bech32_decode(t);
    ASSERT_TRUE(r.has_value()) << t << ": " << message(r.error());
    auto again = bech32_encode(r->hrp, r->data);
    ASSERT_TRUE(again.has_value()) << t;
    // Encoding gives lower case, so the input is lowered before comparing; "A12UEL5L" comes back
    // as "a12uel5l". The cast to unsigned char matters because std::tolower is undefined for
    // negative values.
    std::string lower(t);
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*again, lower);
  }
}

TEST(Bech32, Bip173Invalid) {
  // The odd bytes are joined on as separate strings because a hex escape swallows any hex digits
  // after it: "\x201" would be one escape. An empty prefix and a data part shorter than the six
  // checksum characters both count as length errors, as in "li1dgmt3", which has five.
  const std::pair<std::string, Bech32Error> cases[] = {
      {std::string("\x20") + "1nwldj5", Bech32Error::kInvalidCharacter},
      {std::string("\x7f") + "1axkwrx", Bech32Error::kInvalidCharacter},
      {std::string("\x80") + "1eym55h", Bech32Error::kInvalidCharacter},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pv"
       "x",
       Bech32Error::kInvalidLength},
      {"pzry9x0s0muk", Bech32Error::kMissingSeparator},
      {"1pzry9x0s0muk", Bech32Error::kInvalidLength},
      {"x1b4n0q5v", Bech32Error::kInvalidCharacter},
      {"li1dgmt3", Bech32Error::kInvalidLength},
      {std::string("de1lg7wt") + "\xff", Bech32Error::kInvalidCharacter},
      {"A1G7SGD8", Bech32Error::kInvalidChecksum},
      {"10a06t8", Bech32Error::kInvalidLength},
      {"1qzzfhee", Bech32Error::kInvalidLength},
      {"a12UEL5L", Bech32Error::kMixedCase},
  };
  for (const auto& [text, want] : cases) {
    auto r = bech32_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(Bech32, ConvertBitsRoundTripAndPadding) {
  Bytes raw = hex_decode("751e76e8199196d454941c45d1b3a323f1433bd6").value();
  // 20 bytes are 160 bits, exactly 32 groups of five, so no padding is added and the way back can
  // be strict.
  auto five = convert_bits(raw, 8, 5, true).value();
  auto text = bech32_encode("bc", five).value();
  auto back = bech32_decode(text).value();
  EXPECT_EQ(convert_bits(back.data, 5, 8, false).value(), raw);
  // Leftover non-zero bits are refused when narrowing back.
  std::vector<std::uint8_t> bad = {0x1f, 0x1f};
  // Two groups of 0x1f are ten set bits: one full byte and two bits left over that are not zero.
  EXPECT_EQ(convert_bits(bad, 5, 8, false).error(), Bech32Error::kInvalidPadding);
}

}  // namespace
}  // namespace tolvenmark::common
