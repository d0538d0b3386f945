// An exclusive lock on a file that the kernel lets go of when the process
// ends, however it ends (flock): one user of a folder at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvenmark::common {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend struct FileLockAccess;
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct FileLockError {
  bool in_use = false;  // another process holds it
  std::string detail;   // else what failed
};

// Takes the lock of `file` (made when missing) without waiting, not even on
// opening it; held until the value goes. A path that leads to no regular file
// (a FIFO, a socket) is refused. Not handed to programs this one starts.
std::expected<FileLock, FileLockError> try_lock_file(const std::filesystem::path& file);

}  // namespace tolvenmark::common
