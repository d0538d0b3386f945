/*
 * Builds the user's text from an error's kind: some kinds have a fixed sentence, two put `detail`
 * into one, and the rest show `detail` unchanged.
 */
#include "wallet/error.h"

#include <fmt/core.h>

namespace tolvenmark::wallet {

std::string WalletError::message() const {
  switch (kind) {
    case Kind::kKeychainRead:
      return "keychain error: " + detail;
    case Kind::kKeyWrongLength:
      return fmt::format("{} key in keychain has the wrong length", detail);
    case Kind::kEncryptionFailed:
      return "wallet encryption failed";
    case Kind::kDecryptionFailed:
      return "wallet decryption failed (wrong key or tampered file)";
    case Kind::kBadNonce:
      return "wallet decryption failed (the nonce is not 12 bytes)";
    case Kind::kFileNotRead:
      return "wallet file could not be read — not overwriting it";
    // These kinds carry a complete text in `detail`, so whoever creates such an error must fill it
    // in.
    case Kind::kKeyring:
    case Kind::kKeyDecode:
    case Kind::kDecode:
    case Kind::kJson:
    case Kind::kIo:
    case Kind::kChange:
      return detail;
  }
  return detail;
}

}  // namespace tolvenmark::wallet
