// The strict JSON reader: a SAX handler over nlohmann's parser that builds the value,
// refuses or records duplicate keys and notes where every node ends in the text.
#include "common/json_reader.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvenmark::common {

using Json = nlohmann::ordered_json;

// Held on the heap by JsonDocument, so a moved document keeps its Impl and node addresses, and the
// pointers inside views stay valid. Once parse() has filled `ends`, the tree must not change
// shape: a node that moved would no longer be found there.
struct JsonDocument::Impl {
  Json root;
  // (node, end offset), sorted by node address: half the memory of a hash map, and
  // filled once.
  std::vector<std::pair<const Json*, std::size_t>> ends;
  // Keyed by the object that holds the repeats, and filled only when the options let repeated keys
  // through.
  std::unordered_map<const Json*, std::vector<JsonDuplicateKey>> duplicates;
  std::vector<std::size_t> line_starts;  // offset of the first byte of each line

  JsonError at(JsonError error, std::size_t offset) const {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - line_starts.begin());  // >= 1
    error.offset = offset;
    error.line = line;
    error.column = offset - line_starts[line - 1];
    return error;
  }
};

namespace {

// Document text that goes into an error (a key or variant name): control characters
// escaped, long names cut, so an error line stays one short line.
std::string printable(std::string_view s) {
  constexpr std::size_t kMax = 64;
  std::size_t n = std::min(s.size(), kMax);
  // s[n] is the first byte left out. While it is a UTF-8 continuation byte the cut would split a
  // character, so it moves back: a three-byte character starting at byte 63 is dropped whole.
  while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80)
    --n;
  std::string out;
  for (char c : s.substr(0, n)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += fmt::format("\\u{:04x}", u);
    else
      out += c;
  }
  if (n < s.size())
    out += "...";
  return out;
}

std::string describe_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string f = fmt::format("{}", j.get<double>());
      // A whole number may be formatted without a point, as "1"; the suffix makes it "1.0" and
      // tells it from an integer. An exponent, "inf" or "nan" already contains one of these
      // letters.
      if (f.find_first_of(".ein") == std::string::npos)
        f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case Json::value_t::string:
      return "string";  // the text itself may be secret
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Hands nlohmann's lexer one byte at a time and keeps count, which gives the SAX
// events (which carry no position) the place where each token ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share the one counter through the pointer, so the count stays right however the parser
  // copies its iterators. Only an increment writes it; making the end iterator leaves it at 0.
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* consumed_;
};

// Small objects are searched directly; past this many members a key set is kept, so
// a hostile object with many members costs linear time, not quadratic.
constexpr std::size_t kKeySetThreshold = 16;

// Receives the parser's events in text order and grows the tree in place. Each kept node gets the
// next pre-order number, its index in `ends_`, because node addresses can still change while the
// vectors around them grow. Returning false stops the parse, with the reason left in `error_` and
// `error_offset_`.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(std::string_view text,
          const std::size_t& consumed,
          JsonReadOptions options,
          JsonDocument::Impl& doc)
      : text_(text), consumed_(consumed), options_(options), doc_(doc) {}

  // Literals and strings end on their own last byte, so the count is already their end; numbers
  // need number_end().
  bool null() { return add(Json(nullptr), consumed_); }
  bool boolean(bool v) { return add(Json(v), consumed_); }
  bool number_integer(number_integer_t v) { return add(Json(v), number_end()); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v), number_end()); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v), number_end()); }
  bool string(string_t& v) { return add(Json(std::move(v)), consumed_); }
  bool binary(binary_t&) { return fail(JsonError::Kind::kSyntax, consumed_); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // Keys inside a dropped value are not checked, so a repeat in there is neither refused nor
    // recorded.
    if (skip_depth_ > 0 || skipping_)
      return true;
    Frame& frame = frames_.back();
    auto& members = *frame.node->get_ptr<Json::object_t*>();
    bool repeated;
    // Once the set exists it holds the key of each member, so the insert both tests and records
    // the new key.
    if (frame.keys) {
      repeated = !frame.keys->insert(k).second;
    } else {
      repeated =
          std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      // With 15 members present, the 16th new key builds the set from all of them plus itself.
      // Leaving out the key itself would let its next repeat pass as new.
      if (!repeated && members.size() + 1 >= kKeySetThreshold) {
        frame.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& m : members)
          frame.keys->insert(m.first);
        frame.keys->insert(k);
      }
    }
    if (!repeated) {
      // Kept until place() takes it for the value that follows. When that value is a container,
      // place() runs before any inner key can overwrite this one.
      key_ = std::move(k);
      return true;
    }
    if (options_.duplicate_keys == DuplicateKeys::kRefuse) {
      error_ = JsonError{.kind = JsonError::Kind::kDuplicateField, .field = std::move(k)};
      error_offset_ = consumed_;
      return false;
    }
    // Filed under the object's pre-order number; parse() turns that into a node address later. The
    // first value stays in the tree, and the offset is just past the closing quote of the repeated
    // key.
    doc_duplicates_[frame.index].push_back({.key = std::move(k), .offset = consumed_});
    skipping_ = true;  // the value of a repeat is parsed but not kept
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    JsonError::Kind kind = JsonError::Kind::kSyntax;
    // The order of the tests matters: once the root is complete, any error is about what follows
    // it, so "1 2" is trailing characters, not a plain syntax error. The lexer also counts its
    // attempt to read past the end, so a position beyond the text means the input ran out, as with
    // "[1". Id 406 is nlohmann's number overflow.
    if (done_)
      kind = JsonError::Kind::kTrailingCharacters;
    else if (position > text_.size())
      kind = JsonError::Kind::kUnexpectedEnd;
    else if (e.id == 406)
      kind = JsonError::Kind::kNumberOutOfRange;
    // The position can lie one past the text, so it is held to the text's size before it becomes
    // an offset.
    return fail(kind, std::min(position, text_.size()));
  }

  std::optional<JsonError> take_error() { return std::move(error_); }
  std::size_t error_offset() const { return error_offset_; }
  std::vector<std::size_t>& ends() { return ends_; }
  std::unordered_map<std::size_t, std::vector<JsonDuplicateKey>>& duplicates() {
    return doc_duplicates_;
  }

 private:
  // An open container that is being kept; dropped containers get no frame and are only counted in
  // `skip_depth_`.
  struct Frame {
    Json* node;
    std::size_t index;  // pre-order number of the container
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  bool fail(JsonError::Kind kind, std::size_t offset) {
    error_ = JsonError{.kind = kind};
    error_offset_ = offset;
    return false;
  }

  // The lexer reads one byte past a number (unless the text ends there); a number's
  // last byte is always a digit.
  std::size_t number_end() const {
    // In "[1]" the lexer has taken the ']' when the event for 1 arrives: the count is 3, the last
    // byte read is no digit, and the end is 2. With "1" alone nothing follows, so the count is the
    // end.
    if (consumed_ > 0 && (text_[consumed_ - 1] < '0' || text_[consumed_ - 1] > '9'))
      return consumed_ - 1;
    return consumed_;
  }

  // Places a value under the innermost open container, or as the root.
  Json* place(Json&& v) {
    if (frames_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    Json* parent = frames_.back().node;
    if (parent->is_array()) {
      auto& elements = *parent->get_ptr<Json::array_t*>();
      elements.push_back(std::move(v));
      // The pointer holds only until the parent's next push_back. open() can keep it in a frame
      // because the parent gets no further element before this child closes.
      return &elements.back();
    }
    // Straight onto the member vector: the key is known to be new, and ordered_map's
    // own insert would search the members again.
    auto& members = static_cast<Json::object_t::Container&>(*parent->get_ptr<Json::object_t*>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // Takes a finished scalar. Inside a dropped container it vanishes; as the dropped value itself
  // it also clears `skipping_`, so the next key counts again. Neither case uses up a pre-order
  // number, which keeps `ends_` in step with the tree.
  bool add(Json&& v, std::size_t end) {
    if (skip_depth_ > 0)
      return true;
    if (skipping_) {
      skipping_ = false;
      return true;
    }
    ends_.push_back(end);
    place(std::move(v));
    if (frames_.empty())
      done_ = true;
    return true;
  }

  bool open(Json&& v) {
    // Counted before the skip test, so dropped values obey the limit too. With max_depth 2, the
    // third '[' of "[[[" fails at offset 3.
    if (++depth_ > options_.max_depth)
      return fail(JsonError::Kind::kDepthLimit, consumed_);
    // A container that is the value of a repeated key trades the flag for a depth count, which
    // returns to 0 when that container closes.
    if (skip_depth_ > 0 || skipping_) {
      skipping_ = false;
      ++skip_depth_;
      return true;
    }
    // The number is taken before any child is added, which makes the order pre-order. The end is
    // not known yet, so 0 holds the slot until close() fills it.
    const std::size_t index = ends_.size();
    ends_.push_back(0);
    Json* node = place(std::move(v));
    frames_.push_back(Frame{.node = node, .index = index, .keys = nullptr});
    return true;
  }

  bool close() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // The closing bracket has just been read, so the count is the offset right after it.
    ends_[frames_.back().index] = consumed_;
    frames_.pop_back();
    if (frames_.empty())
      done_ = true;
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  JsonReadOptions options_;
  JsonDocument::Impl& doc_;

  // The node pointers here stay valid although the vectors grow: each one is the last child of the
  // frame below it, and values are added only under the top frame.
  std::vector<Frame> frames_;
  std::string key_;
  std::size_t depth_ = 0;
  bool skipping_ = false;          // the next value repeats a key and is dropped
  std::size_t skip_depth_ = 0;     // open containers inside a dropped value
  bool done_ = false;              // the top-level value is complete
  std::vector<std::size_t> ends_;  // end offset of each kept node, in pre-order
  std::unordered_map<std::size_t, std::vector<JsonDuplicateKey>> doc_duplicates_;
  std::optional<JsonError> error_;
  std::size_t error_offset_ = 0;
};

// Converts without loss or refuses. A number outside T is an invalid value; anything not stored as
// an integer is an invalid type. That includes 1.0, and integers beyond 64 bits, which nlohmann
// stores as floating point.
template <typename T>
std::expected<T, JsonError> as_integer(const JsonView& v, const char* type_name) {
  const Json& j = v.json();
  if (j.type() == Json::value_t::number_unsigned) {
    const auto u = j.get<std::uint64_t>();
    // Compared in 64 bits before narrowing: for u8, 255 passes and 256 is refused instead of
    // wrapping to 0.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(v.invalid_value(type_name));
    return static_cast<T>(u);
  }
  if (j.type() == Json::value_t::number_integer) {
    const auto i = j.get<std::int64_t>();
    if (i < 0 &&
        (std::is_unsigned_v<T> || i < static_cast<std::int64_t>(std::numeric_limits<T>::min())))
      return std::unexpected(v.invalid_value(type_name));
    // The parser gives the signed type to numbers written with a minus, so "-0" arrives here as 0
    // and is accepted even for unsigned fields.
    if (i >= 0 &&
        static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(v.invalid_value(type_name));
    return static_cast<T>(i);
  }
  return std::unexpected(v.invalid_type(type_name));
}

}  // namespace

// --- JsonError ---

std::string JsonError::message() const {
  std::string what;
  switch (kind) {
    case Kind::kSyntax:
      what = "syntax error";
      break;
    case Kind::kUnexpectedEnd:
      what = "unexpected end of input";
      break;
    case Kind::kTrailingCharacters:
      what = "trailing characters";
      break;
    case Kind::kNumberOutOfRange:
      what = "number out of range";
      break;
    case Kind::kDepthLimit:
      what = "recursion limit exceeded";
      break;
    case Kind::kDuplicateField:
      what = fmt::format("duplicate field `{}`", printable(field));
      break;
    case Kind::kInvalidType:
      what = fmt::format("invalid type: {}, expected {}", unexpected, expected);
      break;
    case Kind::kInvalidValue:
      what = fmt::format("invalid value: {}, expected {}", unexpected, expected);
      break;
    case Kind::kInvalidLength:
      what = fmt::format("invalid length {}, expected {}", length, expected);
      break;
    case Kind::kMissingField:
      what = fmt::format("missing field `{}`", printable(field));
      break;
    case Kind::kUnknownVariant:
      what = fmt::format("unknown variant `{}`, expected {}", printable(field), expected);
      break;
    case Kind::kCustom:
      what = text;
      break;
  }
  if (line > 0)
    what += fmt::format(" at line {} column {}", line, column);
  return what;
}

// --- JsonDocument ---

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr must be able to delete it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

std::expected<JsonDocument, JsonError> JsonDocument::parse(ByteSpan text, JsonReadOptions options) {
  return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), options);
}

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text,
                                                           JsonReadOptions options) {
  auto impl = std::make_unique<Impl>();
  // The first line starts at 0 even in an empty text, so Impl::at() finds a line for each offset.
  // The table must be full before the first error can be placed.
  impl->line_starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n')
      impl->line_starts.push_back(i + 1);

  // nlohmann skips a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(impl->at(JsonError{.kind = JsonError::Kind::kSyntax}, 1));

  // The iterators write this count and the builder reads it by reference at each event, so it has
  // to outlive both.
  std::size_t consumed = 0;
  Builder builder(text, consumed, options, *impl);
  const char* base = text.data();
  CountingIterator first(base, base, &consumed);
  CountingIterator last(base + text.size(), base, &consumed);
  bool ok;
  try {
    // Strict mode makes the parser read on after the top-level value and report anything but
    // whitespace there.
    ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The handler does not throw; this would be an allocation failure inside the parser.
    ok = false;
  }
  if (!ok) {
    // When no event recorded an error, as after an exception, the result is a syntax error at
    // offset 0.
    auto error = builder.take_error().value_or(JsonError{.kind = JsonError::Kind::kSyntax});
    return std::unexpected(impl->at(std::move(error), builder.error_offset()));
  }

  // Pre-order over the finished tree matches the order in which the builder met the
  // nodes, so the recorded ends can now be keyed by node address (stable from here on).
  auto& ends = builder.ends();
  auto& duplicates = builder.duplicates();
  // An explicit stack, so the walk does not recurse on nested input.
  std::vector<const Json*> todo{&impl->root};
  std::size_t k = 0;
  impl->ends.reserve(ends.size());
  while (!todo.empty()) {
    const Json* node = todo.back();
    todo.pop_back();
    // `k` is the pre-order number the builder gave this node. For {"a":[1],"b":2} the walk meets
    // object, array, 1 and 2 as 0 to 3, with the ends 15, 8, 7 and 14.
    impl->ends.emplace_back(node, ends[k]);
    if (auto d = duplicates.find(k); d != duplicates.end())
      impl->duplicates.emplace(node, std::move(d->second));
    ++k;
    if (node->is_structured()) {
      // Pushed in reverse, so the first child is popped next and its whole subtree comes before
      // its siblings.
      for (auto it = node->rbegin(); it != node->rend(); ++it)
        todo.push_back(&*it);
    }
  }
  // std::less orders pointers into separate allocations, which a plain < does not guarantee.
  // JsonView::offset() must search with the same order.
  std::sort(impl->ends.begin(), impl->ends.end(), [](const auto& a, const auto& b) {
    return std::less<const Json*>()(a.first, b.first);
  });
  return JsonDocument(std::move(impl));
}

JsonView JsonDocument::root() const {
  return JsonView(impl_.get(), &impl_->root);
}

const Json& JsonDocument::value() const {
  return impl_->root;
}

std::expected<Json, JsonError> read_json(std::string_view text, std::size_t max_depth) {
  auto doc =
      JsonDocument::parse(text, {.duplicate_keys = DuplicateKeys::kRefuse, .max_depth = max_depth});
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  // The tree inside Impl is not const and the document ends with this function, so the value can
  // be moved out instead of copied. Offsets do not come along.
  return std::move(const_cast<Json&>(doc->value()));
}

// --- JsonView ---

std::size_t JsonView::offset() const {
  auto it = std::lower_bound(
      doc_->ends.begin(), doc_->ends.end(), node_,
      [](const auto& entry, const Json* n) { return std::less<const Json*>()(entry.first, n); });
  // The end of the node in the text, so errors made from a view point at the value's last byte; a
  // node without an entry gives 0.
  return it == doc_->ends.end() || it->first != node_ ? 0 : it->second;
}

bool JsonView::is_null() const {
  return node_->is_null();
}
bool JsonView::is_object() const {
  return node_->is_object();
}
bool JsonView::is_array() const {
  return node_->is_array();
}
bool JsonView::is_string() const {
  return node_->is_string();
}

std::expected<std::uint8_t, JsonError> JsonView::as_u8() const {
  return as_integer<std::uint8_t>(*this, "u8");
}
std::expected<std::uint16_t, JsonError> JsonView::as_u16() const {
  return as_integer<std::uint16_t>(*this, "u16");
}
std::expected<std::uint32_t, JsonError> JsonView::as_u32() const {
  return as_integer<std::uint32_t>(*this, "u32");
}
std::expected<std::uint64_t, JsonError> JsonView::as_u64() const {
  return as_integer<std::uint64_t>(*this, "u64");
}
std::expected<std::int64_t, JsonError> JsonView::as_i64() const {
  return as_integer<std::int64_t>(*this, "i64");
}

std::expected<bool, JsonError> JsonView::as_bool() const {
  if (!node_->is_boolean())
    return std::unexpected(invalid_type("a boolean"));
  return node_->get<bool>();
}

std::expected<std::string_view, JsonError> JsonView::as_string() const {
  if (!node_->is_string())
    return std::unexpected(invalid_type("a string"));
  // Points into the document's tree, so it lasts only as long as the document does.
  return std::string_view(*node_->get_ptr<const Json::string_t*>());
}

std::size_t JsonView::size() const {
  // nlohmann counts a scalar as one element; here scalars have none.
  return node_->is_structured() ? node_->size() : 0;
}

JsonView JsonView::element(std::size_t i) const {
  // The index is not checked: the value must be an array and `i` below size().
  return JsonView(doc_, &(*node_)[i]);
}

std::optional<JsonView> JsonView::member(std::string_view key) const {
  if (!node_->is_object())
    return std::nullopt;
  const auto& members = *node_->get_ptr<const Json::object_t*>();
  // A linear search, so each lookup costs up to the object's member count. Keys are unique in the
  // tree, and for a repeated key this finds the value that came first.
  for (const auto& [k, v] : members)
    if (k == key)
      return JsonView(doc_, &v);
  return std::nullopt;
}

std::span<const JsonDuplicateKey> JsonView::duplicate_keys() const {
  auto it = doc_->duplicates.find(node_);
  if (it == doc_->duplicates.end())
    return {};
  // The span refers to the document's own list and must not outlive it.
  return it->second;
}

// Shared by the error makers below, which add their details to the kind and place set here.
JsonError JsonView::error(JsonError::Kind kind) const {
  return doc_->at(JsonError{.kind = kind}, offset());
}

JsonError JsonView::invalid_type(std::string_view expected) const {
  JsonError e = error(JsonError::Kind::kInvalidType);
  e.unexpected = describe_value(*node_);
  e.expected = expected;
  return e;
}

JsonError JsonView::invalid_value(std::string_view expected) const {
  JsonError e = error(JsonError::Kind::kInvalidValue);
  e.unexpected = describe_value(*node_);
  e.expected = expected;
  return e;
}

JsonError JsonView::unknown_variant(std::string_view variant, std::string_view expected) const {
  JsonError e = error(JsonError::Kind::kUnknownVariant);
  e.field = variant;
  e.expected = expected;
  return e;
}

JsonError JsonView::custom(std::string text, std::optional<ErrorSource> source) const {
  JsonError e = error(JsonError::Kind::kCustom);
  e.text = std::move(text);
  e.source = std::move(source);
  return e;
}

// --- JsonRecord ---

std::expected<JsonRecord, JsonError> JsonRecord::open(JsonView value,
                                                      std::span<const JsonField> fields,
                                                      RecordForm form,
                                                      std::string_view expecting) {
  // `names` and `values` run parallel to `fields`; get(), require() and optional() take an index
  // into that list.
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields)
    names.push_back(f.name);
  std::string length_text =
      fmt::format("{} with {} element{}", expecting, fields.size(), fields.size() == 1 ? "" : "s");
  std::vector<std::optional<JsonView>> values(fields.size());

  if (value.is_object()) {
    // The first repeat in the text is the one reported, as a streaming reader would.
    std::optional<std::pair<std::size_t, std::string_view>> repeat;
    auto note = [&](std::size_t offset, std::string_view name) {
      if (!repeat || offset < repeat->first)
        repeat = {offset, name};
    };
    // Only the listed fields are looked up, so other members are ignored, even when they are
    // repeated.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const JsonField& f = fields[i];
      auto by_name = value.member(f.name);
      auto by_alias = f.alias.empty() ? std::nullopt : value.member(f.alias);
      // A name and its alias together count as one field given twice, placed at the later of the
      // two values and reported under the main name.
      if (by_name && by_alias)
        note(std::max(by_name->offset(), by_alias->offset()), f.name);
      for (const auto& d : value.duplicate_keys())
        if (d.key == f.name || (!f.alias.empty() && d.key == f.alias))
          note(d.offset, f.name);
      values[i] = by_name ? by_name : by_alias;
    }
    if (repeat) {
      JsonError e = value.doc_->at(
          JsonError{.kind = JsonError::Kind::kDuplicateField, .field = std::string(repeat->second)},
          repeat->first);
      return std::unexpected(std::move(e));
    }
    return JsonRecord(value, std::move(names), std::move(values), false, std::move(length_text));
  }

  if (value.is_array() && form == RecordForm::kObjectOrArray) {
    // Too many elements fail here, before any field is read. Too few leave the last values empty,
    // and require() or optional() reports that when such a field is asked for.
    if (value.size() > fields.size()) {
      JsonError e = value.error(JsonError::Kind::kInvalidLength);
      e.length = value.size();
      e.expected = std::move(length_text);
      return std::unexpected(std::move(e));
    }
    for (std::size_t i = 0; i < value.size(); ++i)
      values[i] = value.element(i);
    return JsonRecord(value, std::move(names), std::move(values), true, std::move(length_text));
  }

  return std::unexpected(value.invalid_type(expecting));
}

std::optional<JsonView> JsonRecord::get(std::size_t i) const {
  // An index outside the field list throws std::out_of_range instead of returning an empty value.
  return values_.at(i);
}

std::expected<JsonView, JsonError> JsonRecord::require(std::size_t i) const {
  if (values_.at(i))
    return *values_[i];
  // An array has no names to report, so the index asked for serves as the length found. When
  // fields are read in order, the first one missing has the array's size as its index: two
  // elements for three fields give "invalid length 2".
  if (positional_) {
    JsonError e = value_.error(JsonError::Kind::kInvalidLength);
    e.length = i;
    e.expected = length_text_;
    return std::unexpected(std::move(e));
  }
  JsonError e = value_.error(JsonError::Kind::kMissingField);
  // Needs no check of its own, because values_.at(i) above has already bounded the index and both
  // lists have the same size.
  e.field = names_[i];
  return std::unexpected(std::move(e));
}

std::expected<std::optional<JsonView>, JsonError> JsonRecord::optional(std::size_t i) const {
  if (!values_.at(i)) {
    // In an object a missing field means no value. In an array it would leave a gap in the
    // positions, so require() supplies the length error.
    if (!positional_)
      return std::optional<JsonView>();
    return std::unexpected(require(i).error());
  }
  // An explicit null counts as absent in both forms, and is how an array leaves an optional field
  // out.
  if (values_[i]->is_null())
    return std::optional<JsonView>();
  return values_[i];
}

}  // namespace tolvenmark::common
