// The data folder's lock and what a start that finds it held says.
#include "shell/instance_lock.h"

#include <system_error>

namespace tolvenmark::shell {

// The meaning of detail depends on kind: the bare folder path for kInUse, the reason for the
// failure for kCannotLock.
std::string InstanceLockError::message() const {
  if (kind == Kind::kInUse)
    return "Tolvenmark is already running with the data folder " + detail +
           " — this start ends without changing anything; use the window that is open";
  return "the data folder cannot be locked (" + detail +
         ") — a second start on it would not be stopped: keep to one Tolvenmark window";
}

std::expected<common::FileLock, InstanceLockError> lock_data_dir(const std::filesystem::path& dir) {
  using Kind = InstanceLockError::Kind;
  std::error_code ec;
  // An existing folder is no error here, and a failure lands in ec instead of throwing, so the
  // caller gets kCannotLock.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        InstanceLockError{Kind::kCannotLock, dir.string() + ": " + ec.message()});
  auto locked = common::try_lock_file(dir / kInstanceLockFile);
  if (!locked) {
    // This choice decides the start's fate: run() exits on kInUse but carries on with a warning on
    // kCannotLock.
    if (locked.error().in_use)
      return std::unexpected(InstanceLockError{Kind::kInUse, dir.string()});
    return std::unexpected(InstanceLockError{Kind::kCannotLock, locked.error().detail});
  }
  return std::move(*locked);
}

}  // namespace tolvenmark::shell
