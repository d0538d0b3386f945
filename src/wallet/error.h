// The wallet module's error: the keyring, envelope and file failures, each
// with the text the user is shown.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tolvenmark::wallet {

struct WalletError {
  enum class Kind {
    kKeyring,           // the keyring refused to open or store: its own text
    kKeychainRead,      // "keychain error: {}"
    kKeyDecode,         // the base64 decoder's text
    kKeyWrongLength,    // "{} key in keychain has the wrong length", the label
    kEncryptionFailed,  // "wallet encryption failed"
    kDecryptionFailed,  // "wallet decryption failed (wrong key or tampered file)"
    kBadNonce,          // the nonce is not 12 bytes
    kDecode,            // a base64 or UTF-8 decoder's text
    kJson,              // the JSON reader's or writer's text
    kIo,                // the operating system's text
    kFileNotRead,       // "wallet file could not be read — not overwriting it"
    kChange,            // an update's own change failed: its text
  };

  Kind kind;
  std::string detail = {};
  std::optional<common::ErrorSource> source = {};

  std::string message() const;
};

}  // namespace tolvenmark::wallet
