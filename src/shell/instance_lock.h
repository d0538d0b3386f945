// One program per data folder: the first start holds a lock on a file in
// the folder for as long as it runs, so a second start, which would write
// over the first one's wallet, keyring entries and conversations, ends
// before it changes anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_lock.h"

namespace tolvenmark::shell {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
// The exit status of a start that found the folder in use.
inline constexpr int kAlreadyRunningStatus = 3;

struct InstanceLockError {
  enum class Kind { kInUse, kCannotLock };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Takes the lock of `dir` (made when missing), held until the value goes or
// the process ends. kInUse: another process holds it; kCannotLock: no lock
// could be had at all, and a second start would not be stopped.
std::expected<common::FileLock, InstanceLockError> lock_data_dir(const std::filesystem::path& dir);

}  // namespace tolvenmark::shell
