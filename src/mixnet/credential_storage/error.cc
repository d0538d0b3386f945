// Texts of StorageError.
#include "mixnet/credential_storage/error.h"

#include <fmt/core.h>

#include "mixnet/bandwidth/debug_form.h"

namespace tolvenmark::mixnet::credential_storage {

using mixnet::bandwidth::internal::quoted;

// Each kind reads only the field it uses: `text` for the first three and `epoch_id` for
// NoSignatures, so epoch 7 gives "No signatures for epoch 7 in the database".
std::string StorageError::message() const {
  switch (kind) {
    case Kind::InternalDatabaseError:
      return "Database experienced an internal error - " + text;
    case Kind::DatabaseInconsistency:
      return "experienced internal storage error due to database inconsistency: " + text;
    case Kind::MigrationError:
      return "Failed to perform database migration - " + text;
    case Kind::InconsistentData:
      return "Inconsistent data in database";
    case Kind::NoCredential:
      return "No unused credential in database. You need to buy at least one";
    case Kind::NoSignatures:
      return fmt::format("No signatures for epoch {} in the database", epoch_id);
    case Kind::ConstraintUnique:
      return "Database unique constraint violation. Is the credential already imported?";
  }
  // Reached only if `kind` holds a value outside the enumerators. Having no default case lets
  // compilers warn when a new kind is not handled.
  return {};
}

std::string StorageError::debug() const {
  switch (kind) {
    case Kind::InternalDatabaseError:
      return fmt::format("InternalDatabaseError({})", quoted(text));
    case Kind::DatabaseInconsistency:
      // Doubled braces are how fmt prints a single literal brace.
      return fmt::format("DatabaseInconsistency {{ reason: {} }}", quoted(text));
    case Kind::MigrationError:
      return fmt::format("MigrationError({})", quoted(text));
    case Kind::InconsistentData:
      return "InconsistentData";
    case Kind::NoCredential:
      return "NoCredential";
    case Kind::NoSignatures:
      return fmt::format("NoSignatures {{ epoch_id: {} }}", epoch_id);
    case Kind::ConstraintUnique:
      return "ConstraintUnique";
  }
  return {};
}

std::optional<common::ErrorSource> StorageError::source() const {
  // Only these two kinds wrap a lower error: its text becomes the source and `cause` continues the
  // chain below it. DatabaseInconsistency also fills `text`, but with a reason, so it has no
  // source.
  if (kind == Kind::InternalDatabaseError || kind == Kind::MigrationError)
    return common::ErrorSource(text, cause);
  return std::nullopt;
}

}  // namespace tolvenmark::mixnet::credential_storage
