// StorageError, the error of the credential Storage interface. The in-memory
// store never produces it; persistent stores would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace tolvenmark::mixnet::credential_storage {

struct StorageError {
  enum class Kind {
    InternalDatabaseError,
    DatabaseInconsistency,
    MigrationError,
    InconsistentData,
    NoCredential,
    NoSignatures,
    ConstraintUnique,
  };
  Kind kind;
  // InternalDatabaseError, MigrationError: the lower error's text; DatabaseInconsistency: `reason`.
  std::string text = {};
  std::optional<common::ErrorSource> cause = {};  // the lower error's own cause
  std::int64_t epoch_id = 0;                      // NoSignatures

  static StorageError of(Kind kind) { return StorageError{.kind = kind}; }

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

}  // namespace tolvenmark::mixnet::credential_storage
