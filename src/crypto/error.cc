// Fixed texts of the cryptographic errors.
#include "crypto/error.h"

namespace tolvenmark::crypto {

// Maps each error kind to a fixed text and ignores the optional source. The switch has no default,
// so a compiler can warn about an enumerator without a case.
std::string CryptoError::message() const {
  switch (kind) {
    case Kind::kInvalidOutputLength:
      return "invalid number of blocks, too large output";
    case Kind::kInvalidKeyLength:
      return "Key length must be 32 bytes";
    case Kind::kInvalidMessageLength:
      return "Message length must be greater then 48 bytes";
    case Kind::kLionessBlockTooSmall:
      return "Lioness block size must exceed 32 bytes.";
    case Kind::kAeadFailure:
      return "aead::Error";
    case Kind::kSignatureInvalid:
      return "signature error";
    case Kind::kLibraryFailure:
      return "cryptographic library failure";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "cryptographic error";
}

}  // namespace tolvenmark::crypto
