// The strict JSON reader: exactly one value with only whitespace after it, duplicate
// keys refused, integers read at exact widths, and errors that carry their kind and
// position so each caller can word its own text. Records are read from the parsed
// value through JsonRecord (object form, or object and positional array form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/bytes.h"
#include "common/error.h"

namespace tolvenmark::common {

struct JsonError {
  enum class Kind {
    kSyntax,              // not JSON
    kUnexpectedEnd,       // the text ended inside the value
    kTrailingCharacters,  // something other than whitespace after the value
    kNumberOutOfRange,    // a number too large for a double
    kDepthLimit,          // nested deeper than the reader allows
    kDuplicateField,      // `field` given twice in one object
    kInvalidType,         // `unexpected` found where `expected` was wanted
    kInvalidValue,        // right type, wrong value (e.g. out of an integer's range)
    kInvalidLength,       // `length` elements where `expected` was wanted
    kMissingField,        // `field` absent from an object
    kUnknownVariant,      // `field` is not a known spelling; `expected` lists them
    kCustom,              // a record's own check; `text` is the whole description
  };

  Kind kind;
  // Bytes read when the fault was seen (serde-like: just past the offending token),
  // and the same place as 1-based line and byte column; line 0 when unknown.
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string field = {};
  std::string unexpected = {};
  std::string expected = {};
  std::size_t length = 0;
  std::string text = {};
  std::optional<ErrorSource> source = {};

  // The description followed by " at line L column C" when the place is known. Text
  // from the document appears only as key or variant names, escaped and shortened;
  // string values are never shown, since they may hold secrets.
  std::string message() const;
};

// What to do with a key that appears twice in one object.
enum class DuplicateKeys {
  kRefuse,  // any duplicate fails the whole document
  // The first occurrence is kept and later ones are listed (JsonView::duplicate_keys),
  // so a record refuses repeats of its own fields yet skips repeated unknown keys.
  // Read such documents only through JsonRecord, which checks the list.
  kRecord,
};

struct JsonReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::kRefuse;
  std::size_t max_depth = 128;
};

struct JsonDuplicateKey {
  std::string key;
  std::size_t offset;  // just past the repeated key
};

class JsonView;

// A parsed document: the value plus the position of every node in the text.
class JsonDocument {
 public:
  static std::expected<JsonDocument, JsonError> parse(std::string_view text,
                                                      JsonReadOptions options = {});
  static std::expected<JsonDocument, JsonError> parse(ByteSpan text, JsonReadOptions options = {});

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  // Views stay valid while the document lives, also across moves of it.
  JsonView root() const;
  const nlohmann::ordered_json& value() const;

  struct Impl;

 private:
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses with duplicate keys refused and hands back the bare value.
std::expected<nlohmann::ordered_json, JsonError> read_json(std::string_view text,
                                                           std::size_t max_depth = 128);

// One node of a JsonDocument.
class JsonView {
 public:
  const nlohmann::ordered_json& json() const { return *node_; }
  std::size_t offset() const;

  bool is_null() const;
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;

  // Integers must be JSON integers (no fraction or exponent) within the type's range:
  // a float, a string or another type is an invalid type, a negative number for an
  // unsigned type or a number out of range an invalid value.
  std::expected<std::uint8_t, JsonError> as_u8() const;
  std::expected<std::uint16_t, JsonError> as_u16() const;
  std::expected<std::uint32_t, JsonError> as_u32() const;
  std::expected<std::uint64_t, JsonError> as_u64() const;
  std::expected<std::int64_t, JsonError> as_i64() const;
  std::expected<bool, JsonError> as_bool() const;
  // The view points into the document.
  std::expected<std::string_view, JsonError> as_string() const;

  // Elements of an array or members of an object; 0 for other values.
  std::size_t size() const;
  // Array element `i` (i < size()).
  JsonView element(std::size_t i) const;
  // The first member named `key` of an object, if any.
  std::optional<JsonView> member(std::string_view key) const;
  // Repeats of keys of this object, in document order (only with DuplicateKeys::kRecord).
  std::span<const JsonDuplicateKey> duplicate_keys() const;

  // Errors placed at this value. The unexpected side is described from the value
  // ("integer `5`", "string", "map", ...).
  JsonError invalid_type(std::string_view expected) const;
  JsonError invalid_value(std::string_view expected) const;
  JsonError unknown_variant(std::string_view variant, std::string_view expected) const;
  JsonError custom(std::string text, std::optional<ErrorSource> source = std::nullopt) const;
  // Any kind, with the place of this value filled in.
  JsonError error(JsonError::Kind kind) const;

 private:
  friend class JsonDocument;
  friend class JsonRecord;
  JsonView(const JsonDocument::Impl* doc, const nlohmann::ordered_json* node)
      : doc_(doc), node_(node) {}

  const JsonDocument::Impl* doc_;
  const nlohmann::ordered_json* node_;
};

// Which JSON forms a record may take.
enum class RecordForm {
  kObjectOnly,
  kObjectOrArray,  // also a JSON array of the field values in declaration order
};

// A record field's key, and a second spelling that counts as the same field.
struct JsonField {
  std::string_view name;
  std::string_view alias = {};
};

// The declared fields of a record matched against one JSON value. Keys that are not
// fields are skipped whatever their values; a field given twice is refused.
class JsonRecord {
 public:
  // `fields` in declaration order; the names must outlive the record (literals do).
  // `expecting` is the record's own word for the errors, e.g. "struct Signature";
  // positional length errors use "<expecting> with N elements".
  static std::expected<JsonRecord, JsonError> open(JsonView value,
                                                   std::span<const JsonField> fields,
                                                   RecordForm form,
                                                   std::string_view expecting);
  static std::expected<JsonRecord, JsonError> open(JsonView value,
                                                   std::initializer_list<JsonField> fields,
                                                   RecordForm form,
                                                   std::string_view expecting) {
    return open(value, std::span<const JsonField>(fields.begin(), fields.size()), form, expecting);
  }

  bool positional() const { return positional_; }

  // Field `i`, or none when absent: key not given, or the array ended before it.
  // For fields with a default, which applies in both cases.
  std::optional<JsonView> get(std::size_t i) const;
  // A required field: absence is a missing field (object form) or an invalid length
  // of `i` (positional form).
  std::expected<JsonView, JsonError> require(std::size_t i) const;
  // An optional field: none when the key is absent or the value null. In the positional
  // form it must still be present (null for none).
  std::expected<std::optional<JsonView>, JsonError> optional(std::size_t i) const;

 private:
  JsonRecord(JsonView value,
             std::vector<std::string_view> names,
             std::vector<std::optional<JsonView>> values,
             bool positional,
             std::string length_text)
      : value_(value),
        names_(std::move(names)),
        values_(std::move(values)),
        positional_(positional),
        length_text_(std::move(length_text)) {}

  JsonView value_;
  std::vector<std::string_view> names_;
  std::vector<std::optional<JsonView>> values_;
  bool positional_;
  std::string length_text_;
};

}  // namespace tolvenmark::common
