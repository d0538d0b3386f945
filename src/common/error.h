// The error pattern every area follows: a kind, the values its text needs, a
// message() with the fixed wording, and an optional source error.
//
//   struct WalletError {
//     enum class Kind { kNotFound, kCorrupt };
//     Kind kind;
//     std::string path;                       // value the text formats
//     std::optional<ErrorSource> source;      // what caused it, if anything
//     std::string message() const;            // fixed wording per kind
//   };
//
// Functions that can fail return std::expected<T, SomeError>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvenmark::common {

// A cause carried under another error: its text and, in turn, its own cause.
class ErrorSource {
 public:
  explicit ErrorSource(std::string text, std::optional<ErrorSource> cause = std::nullopt)
      : text_(std::move(text)),
        cause_(cause ? std::make_shared<const ErrorSource>(std::move(*cause)) : nullptr) {}

  // Wraps any error type that has message().
  template <typename E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  static ErrorSource from(const E& e) { return ErrorSource(std::string(e.message())); }

  const std::string& text() const { return text_; }
  const ErrorSource* cause() const { return cause_.get(); }

  // "outer: inner: innermost", for logs.
  std::string chain() const {
    std::string out = text_;
    for (const ErrorSource* c = cause(); c != nullptr; c = c->cause())
      out += ": " + c->text();
    return out;
  }

 private:
  std::string text_;
  std::shared_ptr<const ErrorSource> cause_;
};

// The message of an error followed by the chain of its sources.
template <typename E>
std::string describe(const E& e) {
  std::string out(e.message());
  if (e.source)
    out += ": " + e.source->chain();
  return out;
}

}  // namespace tolvenmark::common
