// Errors of the BLS12-381 library: decoding untrusted points and scalars.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tolvenmark::crypto::bls12_381 {

struct Error {
  enum class Kind {
    kInvalidFlags,
    kCoordinateNotCanonical,
    kNotOnCurve,
    kNotInSubgroup,
    kScalarNotCanonical,
    kInvalidLength,
  };
  Kind kind;
  std::optional<common::ErrorSource> source;
  std::string message() const;
};

}  // namespace tolvenmark::crypto::bls12_381
