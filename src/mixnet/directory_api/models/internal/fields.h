// Reading a record's fields from an opened JsonRecord the way a streaming reader
// reports faults: a bad value wins over an absent field, and among absent fields
// the first in declaration order is the one named.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_reader.h"

namespace tolvenmark::mixnet::directory_api::models::internal {

template <typename F>
using JsonReadT = typename std::invoke_result_t<F&, common::JsonView>::value_type;

class FieldReader {
 public:
  explicit FieldReader(const common::JsonRecord& record) : record_(record) {}

  // None when absent or unreadable; the fault is kept for finish().
  template <typename F>
  std::optional<JsonReadT<F>> required(std::size_t i, F&& read) {
    auto v = record_.require(i);
    if (!v) {
      note_missing(i, std::move(v.error()));
      return std::nullopt;
    }
    return take(read(*v));
  }

  // The outer optional is none on a fault; the inner one none for an absent
  // key or a null.
  template <typename F>
  std::optional<std::optional<JsonReadT<F>>> optional(std::size_t i, F&& read) {
    auto v = record_.optional(i);
    if (!v) {
      note_missing(i, std::move(v.error()));
      return std::nullopt;
    }
    if (!*v)
      return std::optional<JsonReadT<F>>();
    auto value = take(read(**v));
    if (!value)
      return std::nullopt;
    return std::optional<JsonReadT<F>>(std::move(*value));
  }

  // `fallback` when the key is absent or a positional array ended before it.
  template <typename F>
  std::optional<JsonReadT<F>> defaulted(std::size_t i, F&& read, JsonReadT<F> fallback) {
    auto v = record_.get(i);
    if (!v)
      return fallback;
    return take(read(*v));
  }

  std::expected<void, common::JsonError> finish() {
    if (value_error_)
      return std::unexpected(std::move(*value_error_));
    if (missing_)
      return std::unexpected(std::move(*missing_));
    return {};
  }

 private:
  template <typename T>
  std::optional<T> take(std::expected<T, common::JsonError> r) {
    if (r)
      return std::move(*r);
    if (!value_error_ || r.error().offset < value_error_->offset)
      value_error_ = std::move(r.error());
    return std::nullopt;
  }
  void note_missing(std::size_t i, common::JsonError e) {
    if (!missing_ || i < missing_index_) {
      missing_ = std::move(e);
      missing_index_ = i;
    }
  }

  const common::JsonRecord& record_;
  std::optional<common::JsonError> value_error_;
  std::optional<common::JsonError> missing_;
  std::size_t missing_index_ = 0;
};

// Typed readers in the shape FieldReader takes.
inline auto u8 = [](common::JsonView v) { return v.as_u8(); };
inline auto u16 = [](common::JsonView v) { return v.as_u16(); };
inline auto u32 = [](common::JsonView v) { return v.as_u32(); };
inline auto u64 = [](common::JsonView v) { return v.as_u64(); };
inline auto boolean = [](common::JsonView v) { return v.as_bool(); };
inline auto text = [](common::JsonView v) -> std::expected<std::string, common::JsonError> {
  auto s = v.as_string();
  if (!s)
    return std::unexpected(std::move(s.error()));
  return std::string(*s);
};

// A JSON array read element by element.
template <typename F>
auto list_of(F read) {
  return [read](common::JsonView v) -> std::expected<std::vector<JsonReadT<F>>, common::JsonError> {
    if (!v.is_array())
      return std::unexpected(v.invalid_type("a sequence"));
    std::vector<JsonReadT<F>> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = read(v.element(i));
      if (!item)
        return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  };
}

}  // namespace tolvenmark::mixnet::directory_api::models::internal
