// The flock behind FileLock.
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
  const auto failed = [&](const char* why) {
    return std::unexpected(FileLockError{false, file.string() + ": " + why});
  };
  constexpr const char* kNotAFile = "not a regular file";
  // Close-on-exec: a helper the program starts must not keep the lock after
  // the program is gone. Non-blocking: a FIFO in the lock's place would hold
  // the open until a writer came.
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  // flock needs no write access: a file that may not be written (its mode,
  // a read-only mount) is locked through a read-only descriptor.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int refused = errno;
    fd = ::open(file.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT)
      errno = refused;  // a file that could not be made: say why
  }
  // ENXIO: a socket, or a device without one.
  if (fd < 0 && errno == ENXIO)
    return failed(kNotAFile);
  if (fd < 0)
    return failed(std::strerror(errno));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return failed(stated ? kNotAFile : std::strerror(err));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(FileLockError{true, file.string()});
    return failed(std::strerror(err));
  }
  return FileLockAccess::make(fd);
}

}  // namespace tolvenmark::common
