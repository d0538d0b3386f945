// Fixed texts of the library's errors.
#include "crypto/bls12_381/error.h"

namespace tolvenmark::crypto::bls12_381 {

// Turns an error kind into a fixed English text; the optional source adds nothing to it. Each
// enumerator returns from its own case, so the final return is reached only if kind holds some
// other value.
std::string Error::message() const {
  switch (kind) {
    case Kind::kInvalidFlags:
      return "invalid point encoding flags";
    case Kind::kCoordinateNotCanonical:
      return "point coordinate not below the field modulus";
    case Kind::kNotOnCurve:
      return "point not on the curve";
    case Kind::kNotInSubgroup:
      return "point not in the prime-order subgroup";
    case Kind::kScalarNotCanonical:
      return "scalar not below the group order";
    case Kind::kInvalidLength:
      return "requested output length out of range";
  }
  return "unknown error";
}

}  // namespace tolvenmark::crypto::bls12_381
