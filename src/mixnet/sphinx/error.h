// The error shared by the Sphinx header, payload and SURB code.
#pragma once

#include <optional>

#include <string>
#include <string_view>
#include "common/error.h"

namespace tolvenmark::mixnet::sphinx {

enum class ErrorKind {
  InvalidPacket,
  InvalidHeader,
  InvalidPayload,
  InvalidSURB,
  InvalidRouting,
};

// "packet processing failure", "header processing failure", ...
std::string_view description(ErrorKind kind);
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::optional<std::string> detail = std::nullopt;
  std::optional<common::ErrorSource> source = std::nullopt;  // always empty: no cause

  // The kind's description, then ": " and the detail when there is one.
  std::string message() const;
  // The kind's name, with the detail when there is one.
  std::string debug_string() const;
};

inline Error make_error(ErrorKind kind, std::string detail) {
  return Error{kind, std::move(detail), std::nullopt};
}

}  // namespace tolvenmark::mixnet::sphinx
