// Errors held without their type: BoxedError keeps any error's text (and
// cause), ErasedGatewayError keeps a custom transceiver's error whole.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/error.h"

namespace tolvenmark::mixnet::client_core {

template <typename E>
concept ErrorWithText = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// Any error that has a text. Storage back ends and the areas that sit beside
// the client core hand their own error types in through this.
struct BoxedError {
  std::string text;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const { return text; }

  template <ErrorWithText E>
  static BoxedError from(const E& e) {
    BoxedError out{std::string(e.message())};
    if constexpr (requires { e.source; }) {
      if (e.source)
        out.source = common::ErrorSource(*e.source);
    }
    return out;
  }
  static BoxedError from_io(const std::error_code& ec) { return BoxedError{ec.message()}; }

  friend bool operator==(const BoxedError& a, const BoxedError& b) { return a.text == b.text; }
};

// A gateway transceiver's error behind a type-erased handle; its text is the
// inner error's text, and the inner value can be looked at again by type.
class ErasedGatewayError {
 public:
  template <ErrorWithText E>
  explicit ErasedGatewayError(E inner)
      : inner_(std::make_shared<const Holder<E>>(std::move(inner))) {}

  std::string message() const { return inner_->message(); }

  // The inner error when it is of type E, else null.
  template <typename E>
  const E* downcast() const {
    auto* held = dynamic_cast<const Holder<E>*>(inner_.get());
    return held ? &held->value : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string message() const = 0;
  };
  template <typename E>
  struct Holder final : Base {
    explicit Holder(E e) : value(std::move(e)) {}
    std::string message() const override { return std::string(value.message()); }
    E value;
  };

  std::shared_ptr<const Base> inner_;
};

}  // namespace tolvenmark::mixnet::client_core
