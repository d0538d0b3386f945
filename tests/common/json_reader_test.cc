// The strict JSON reader: what it refuses and where, integer widths, duplicate keys in
// both modes, node positions, and the record helper's object and positional forms.
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tolvenmark::common {
namespace {

using Kind = JsonError::Kind;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the text parses
// after all, the failure is recorded and a kCustom error is returned, which keeps the caller
// running without calling error() on a success.
JsonError parse_error(std::string_view text, JsonReadOptions options = {}) {
  auto doc = JsonDocument::parse(text, options);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? JsonError{.kind = Kind::kCustom} : doc.error();
}

TEST(JsonReader, AcceptsOneValueWithWhitespaceAround) {
  for (std::string_view text : {"{\"a\":[1,2.5,null,true]}", " \t\r\n{} \n\t\r", "0", "\"x\""}) {
    auto doc = JsonDocument::parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
  }
  // Members come back in the order of the text, with b before a, so the document must not sort its
  // keys.
  EXPECT_EQ(read_json(" {\"b\":1,\"a\":2} ").value().dump(), "{\"b\":1,\"a\":2}");
  const Bytes body = {'[', '1', ']'};
  EXPECT_EQ(JsonDocument::parse(ByteSpan(body)).value().value().dump(), "[1]");
}

// Columns count from 1 and point at the byte that made the text wrong. When the input ends too
// soon they give the last byte read on that line, which is 0 for empty text.
TEST(JsonReader, RefusesWithKindAndPlace) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::size_t line, column;
  };
  // In the invalid UTF-8 row the place is column 4, the byte that fails to continue the sequence,
  // and not column 3 where the sequence starts. The lone surrogate is noticed at the closing quote
  // in column 8, where a second escape should have come.
  const Case cases[] = {
      {"{\"a\":1} x", Kind::kTrailingCharacters, 1, 9},
      {"1 2", Kind::kTrailingCharacters, 1, 3},
      {"{}\n\n,", Kind::kTrailingCharacters, 3, 1},
      {"", Kind::kUnexpectedEnd, 1, 0},
      {"  \n ", Kind::kUnexpectedEnd, 2, 1},
      {"{\"a\":", Kind::kUnexpectedEnd, 1, 5},
      {"[1,", Kind::kUnexpectedEnd, 1, 3},
      {"{\"a\" 1}", Kind::kSyntax, 1, 6},
      {"[1,]", Kind::kSyntax, 1, 4},
      {"{'a':1}", Kind::kSyntax, 1, 2},
      {"// note\n{}", Kind::kSyntax, 1, 1},     // no comments
      {"\xEF\xBB\xBF{}", Kind::kSyntax, 1, 1},  // no byte-order mark
      {"[\"\xC3\x28\"]", Kind::kSyntax, 1, 4},  // invalid UTF-8 in a string
      {"\"\\ud800\"", Kind::kSyntax, 1, 8},     // lone surrogate escape
      {"[NaN]", Kind::kSyntax, 1, 2},
      {"[1e999]", Kind::kNumberOutOfRange, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonError e = parse_error(c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
  }
  EXPECT_EQ(parse_error("{\"a\":1} x").message(), "trailing characters at line 1 column 9");
}

TEST(JsonReader, RefusesDuplicateKeysAtTheRepeat) {
  // The place is the closing quote of the repeated key, column 3 of the second line. The outer
  // object is still open there, so parsing stops at the repeat.
  JsonError e = parse_error("{\"a\":1,\"b\":{\"c\":1,\n\"c\":2}}");
  EXPECT_EQ(e.kind, Kind::kDuplicateField);
  EXPECT_EQ(e.field, "c");
  EXPECT_EQ(e.message(), "duplicate field `c` at line 2 column 3");

  // Past the size where the reader switches to a key set.
  std::string wide = "{";
  // Ends with a comma so that each check below can add its own last member. k7 and k39 repeat an
  // early key and the very last one stored.
  for (int i = 0; i < 40; ++i)
    wide += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(JsonDocument::parse(wide + "\"k40\":0}").has_value());
  EXPECT_EQ(parse_error(wide + "\"k7\":0}").field, "k7");
  EXPECT_EQ(parse_error(wide + "\"k39\":0}").field, "k39");

  // Keys are compared after escapes are resolved.
  EXPECT_EQ(parse_error("{\"a\":1,\"\\u0061\":2}").field, "a");
  // Names from the document are escaped and cut in messages.
  EXPECT_EQ(parse_error("{\"\\n\":1,\"\\n\":2}").message(),
            "duplicate field `\\u000a` at line 1 column 12");
  // 100 characters are cut to 64 followed by three dots, which keeps a long key from flooding a
  // log line.
  const std::string long_key(100, 'k');
  std::string msg = parse_error("{\"" + long_key + "\":1,\"" + long_key + "\":1}").message();
  EXPECT_NE(msg.find("`" + std::string(64, 'k') + "...`"), std::string::npos) << msg;
}

TEST(JsonReader, RecordModeKeepsTheFirstAndListsRepeats) {
  auto doc = JsonDocument::parse("{\"a\":1,\"a\":{\"x\":[1,{\"y\":2,\"y\":3}]},\"b\":\"late\"}",
                                 {.duplicate_keys = DuplicateKeys::kRecord});
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  JsonView root = doc->root();
  // Counts distinct keys, so the second a adds nothing.
  EXPECT_EQ(root.size(), 2u);
  EXPECT_EQ(root.member("a")->as_u8().value(), 1);
  auto repeats = root.duplicate_keys();
  // Only the object's own repeats are listed. The repeated y lies inside the dropped value and
  // does not turn up here.
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].key, "a");
  // Offset 10 is just past the closing quote of the second a, which covers bytes 7 to 9.
  EXPECT_EQ(repeats[0].offset, 10u);
  // Nodes after a dropped value still know their places.
  EXPECT_EQ(root.member("b")->offset(), 45u);
  // The closing brace is byte 45, so the root ends at 46, the length of the text.
  EXPECT_EQ(root.offset(), 46u);
}

TEST(JsonReader, IntegersAtExactWidths) {
  // kType means the value is no integer at all, kValue that it is an integer the width cannot
  // hold.
  enum R { kOk, kType, kValue };
  struct Case {
    const char* text;
    R u8, u16, u32, u64, i64;
  };
  // The rows step over each limit: 256 is too much for 8 bits only, and 2^63 fits u64 but not i64.
  // 1.0 and 1e2 are type errors although their values are whole, because the way the number is
  // written decides.
  const Case cases[] = {
      {"0", kOk, kOk, kOk, kOk, kOk},
      {"-0", kOk, kOk, kOk, kOk, kOk},
      {"255", kOk, kOk, kOk, kOk, kOk},
      {"256", kValue, kOk, kOk, kOk, kOk},
      {"65536", kValue, kValue, kOk, kOk, kOk},
      {"4294967296", kValue, kValue, kValue, kOk, kOk},
      {"9223372036854775808", kValue, kValue, kValue, kOk, kValue},
      {"18446744073709551615", kValue, kValue, kValue, kOk, kValue},
      {"18446744073709551616", kType, kType, kType, kType, kType},  // only a float holds it
      {"-1", kValue, kValue, kValue, kValue, kOk},
      {"-9223372036854775808", kValue, kValue, kValue, kValue, kOk},
      {"1.0", kType, kType, kType, kType, kType},
      {"1e2", kType, kType, kType, kType, kType},
      {"\"5\"", kType, kType, kType, kType, kType},
      {"true", kType, kType, kType, kType, kType},
      {"null", kType, kType, kType, kType, kType},
  };
  // A failure has to be of the expected kind; any other error counts as a mismatch.
  auto check = [](const auto& result, R want) {
    if (want == kOk)
      return result.has_value();
    return !result.has_value() &&
           result.error().kind == (want == kType ? Kind::kInvalidType : Kind::kInvalidValue);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDocument::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    JsonView v = doc->root();
    EXPECT_TRUE(check(v.as_u8(), c.u8));
    EXPECT_TRUE(check(v.as_u16(), c.u16));
    EXPECT_TRUE(check(v.as_u32(), c.u32));
    EXPECT_TRUE(check(v.as_u64(), c.u64));
    EXPECT_TRUE(check(v.as_i64(), c.i64));
  }
  // Errors on a node give the column of its last character: the first number fills columns 2 to 21
  // and 1.0 ends at column 46.
  auto doc = JsonDocument::parse("[18446744073709551615,-9223372036854775808,1.0,\"secret\"]");
  JsonView v = doc->root();
  EXPECT_EQ(v.element(0).as_u64().value(), 18446744073709551615ull);
  EXPECT_EQ(v.element(1).as_i64().value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v.element(0).as_u32().error().message(),
            "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 21");
  EXPECT_EQ(v.element(2).as_u8().error().message(),
            "invalid type: floating point `1.0`, expected u8 at line 1 column 46");
  // String values are never echoed.
  EXPECT_EQ(v.element(3).as_u8().error().message(),
            "invalid type: string, expected u8 at line 1 column 55");
}

TEST(JsonReader, NodesKnowWhereTheyEnd) {
  const std::string text = "{\n  \"a\": [12, true],\n  \"b\": 7\n}";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc.has_value());
  // Copies the view out of the member lookup; it is used only while doc is alive.
  JsonView a = *doc->root().member("a");
  // offset() is one past the node's last character, so the text cut there ends with the node
  // itself. For an array that includes the closing bracket.
  EXPECT_EQ(text.substr(0, a.element(0).offset()), "{\n  \"a\": [12");
  EXPECT_EQ(text.substr(0, a.element(1).offset()), "{\n  \"a\": [12, true");
  EXPECT_EQ(text.substr(0, a.offset()), "{\n  \"a\": [12, true]");
  JsonError e = doc->root().member("b")->as_bool().error();
  EXPECT_EQ(e.message(), "invalid type: integer `7`, expected a boolean at line 3 column 8");
  // A number at the very end of the text.
  EXPECT_EQ(JsonDocument::parse("  42").value().root().offset(), 4u);
}

TEST(JsonReader, DepthIsBounded) {
  // Builds n arrays inside one another. The default limit is inclusive: 128 levels pass and 129 do
  // not.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(JsonDocument::parse(nested(128)).has_value());
  EXPECT_EQ(parse_error(nested(129)).kind, Kind::kDepthLimit);
  // Deep documents, when allowed, are walked without recursion.
  EXPECT_TRUE(JsonDocument::parse(nested(100000), {.max_depth = 100000}).has_value());
}

// The record helper, on a two-field record shaped like the e-cash Signature.
class JsonRecordTest : public ::testing::Test {
 protected:
  // The order matters twice: an entry's index is what require() takes, and it is also the field's
  // place in the array form.
  static constexpr JsonField kFields[] = {{"h"}, {"s"}};

  // Parses and opens in one step, so a test sees syntax errors and record errors through the same
  // result.
  std::expected<JsonRecord, JsonError> open(std::string_view text,
                                            RecordForm form = RecordForm::kObjectOrArray) {
    // Repeats are recorded and not refused by the parser, because only the record knows which keys
    // it cares about: a repeated unknown key is skipped, a repeated field is an error.
    auto doc = JsonDocument::parse(text, {.duplicate_keys = DuplicateKeys::kRecord});
    if (!doc)
      return std::unexpected(doc.error());
    // The document is kept in the fixture so that it outlives this call, and the record is opened
    // on the stored one. The next open() replaces it, so finish with one record before opening
    // another.
    doc_.emplace(std::move(*doc));
    return JsonRecord::open(doc_->root(), kFields, form, "struct Signature");
  }

  std::optional<JsonDocument> doc_;
};

TEST_F(JsonRecordTest, ObjectFormSkipsUnknownKeys) {
  auto r = open("{\"note\":{\"deep\":[1]},\"s\":2,\"note\":3,\"h\":1,\"x\":null}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->positional());
  // Index 0 is h by its place in kFields, although s comes first in the text.
  EXPECT_EQ(r->require(0)->as_u8().value(), 1);
  EXPECT_EQ(r->require(1)->as_u8().value(), 2);
}

TEST_F(JsonRecordTest, PositionalForm) {
  auto r = open("[1, 2]");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->positional());
  EXPECT_EQ(r->require(1)->as_u8().value(), 2);

  // A short array still opens; the error comes only when the missing element is asked for.
  auto short_form = open("[1]");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(short_form->require(1).error().message(),
            "invalid length 1, expected struct Signature with 2 elements at line 1 column 3");

  // Surplus elements belong to no field, so here open() itself refuses.
  EXPECT_EQ(open("[1,2,3]").error().message(),
            "invalid length 3, expected struct Signature with 2 elements at line 1 column 7");
  EXPECT_EQ(open("[1,2]", RecordForm::kObjectOnly).error().message(),
            "invalid type: sequence, expected struct Signature at line 1 column 5");
}

TEST_F(JsonRecordTest, RefusesOtherTypesMissingAndRepeatedFields) {
  EXPECT_EQ(open("5").error().message(),
            "invalid type: integer `5`, expected struct Signature at line 1 column 1");
  EXPECT_EQ(open("\"h\"").error().kind, Kind::kInvalidType);

  // Opening succeeds with s absent, and require(1) reports it. There is no node to point at, so
  // the place is the end of the object.
  auto missing = open("{\"h\":1,\n\"t\":2}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->require(1).error().message(), "missing field `s` at line 2 column 6");

  auto repeated = open("{\"h\":1,\"s\":2,\"h\":3}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message(), "duplicate field `h` at line 1 column 16");
}

TEST(JsonRecord, AliasesDefaultsAndOptionals) {
  // Shaped like a node listing entry: a field with a second spelling, one with a
  // default and an optional one after it.
  static constexpr JsonField kFields[] = {{"id"}, {"role", "epoch_role"}, {"roles"}, {"entry"}};
  // Turns each field into text before returning, because the views depend on doc, which ends with
  // this lambda.
  auto read = [](std::string_view text) -> std::expected<std::vector<std::string>, JsonError> {
    auto doc = JsonDocument::parse(text, {.duplicate_keys = DuplicateKeys::kRecord});
    if (!doc)
      return std::unexpected(doc.error());
    auto r = JsonRecord::open(doc->root(), kFields, RecordForm::kObjectOrArray, "struct Node");
    if (!r)
      return std::unexpected(r.error());
    std::vector<std::string> out;
    // Fields 0 and 1 have no fallback, so absence ends the read with an error.
    for (std::size_t i : {0, 1}) {
      auto v = r->require(i);
      if (!v)
        return std::unexpected(v.error());
      out.push_back(v->json().dump());
    }
    // get() gives an empty result for an absent field, which leaves the choice of a default to the
    // caller.
    out.push_back(r->get(2) ? r->get(2)->json().dump() : "default");
    // There are two layers to check: the outer one holds an error, the inner one is empty when the
    // object lacks the key or the value is null. In the array form a missing element is an error,
    // and the length it reports is the index asked for: "[1,"x"]" has two elements, yet field 3
    // gives "invalid length 3".
    auto entry = r->optional(3);
    if (!entry)
      return std::unexpected(entry.error());
    out.push_back(*entry ? (*entry)->json().dump() : "none");
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(read("{\"id\":1,\"role\":\"x\"}").value(), (V{"1", "\"x\"", "default", "none"}));
  EXPECT_EQ(read("{\"epoch_role\":\"x\",\"id\":1,\"entry\":null}").value(),
            (V{"1", "\"x\"", "default", "none"}));
  EXPECT_EQ(read("[1,\"x\",[],{}]").value(), (V{"1", "\"x\"", "[]", "{}"}));
  EXPECT_EQ(read("[1,\"x\",[],null]").value(), (V{"1", "\"x\"", "[]", "none"}));
  // The array may end where a default applies, but an optional field must be given.
  EXPECT_EQ(read("[1,\"x\"]").error().message(),
            "invalid length 3, expected struct Node with 4 elements at line 1 column 7");
  // Both spellings, or one spelling twice, are one field given twice.
  EXPECT_EQ(read("{\"id\":1,\"role\":\"x\",\"epoch_role\":\"y\"}").error().field, "role");
  // The text never uses "role" here, but the error still names the field by its first spelling.
  EXPECT_EQ(read("{\"id\":1,\"epoch_role\":\"x\",\"epoch_role\":\"y\"}").error().field, "role");
  // Missing is reported under the main spelling.
  EXPECT_EQ(read("{\"id\":1}").error().message(), "missing field `role` at line 1 column 8");
}

TEST(JsonError, CallerBuiltErrorsCarryThePlace) {
  auto doc = JsonDocument::parse("{\"kind\":\"weird\",\"ip\":\"1.2.3\"}");
  JsonView root = doc->root();
  // The caller passes the rejected text and the list of choices; the node adds only its place, the
  // closing quote in column 15.
  EXPECT_EQ(root.member("kind")->unknown_variant("weird", "one of `a`, `b`").message(),
            "unknown variant `weird`, expected one of `a`, `b` at line 1 column 15");
  JsonError e = root.member("ip")->custom("invalid IP address syntax", ErrorSource("bad octet"));
  // The place belongs to the message, so it comes before the source that describe() appends.
  EXPECT_EQ(describe(e), "invalid IP address syntax at line 1 column 28: bad octet");
}

}  // namespace
}  // namespace tolvenmark::common
