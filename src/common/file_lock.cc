// The flock behind FileLock.
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvenmark::common {

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<FileLock, FileLockError> try_lock_file(const std::filesystem::path& file) {
  // Close-on-exec: a helper the program starts must not keep the lock after
  // the program is gone.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock needs no write access: a file that may not be written (its mode,
  // a read-only mount) is locked through a read-only descriptor.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int refused = errno;
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      errno = refused;  // a file that could not be made: say why
  }
  if (fd < 0)
    return std::unexpected(FileLockError{false, file.string() + ": " + std::strerror(errno)});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(FileLockError{true, file.string()});
    return std::unexpected(FileLockError{false, file.string() + ": " + std::strerror(err)});
  }
  return FileLockAccess::make(fd);
}

}  // namespace tolvenmark::common
