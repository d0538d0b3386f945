/*
 * Replaces a file in the order fill, sync, close, rename, so that the target's name points either
 * to the old content or to the complete new one. A second function moves a file to a name that
 * must still be free, with a hard link as the fallback. Neither keeps any state between calls.
 */
#include "wallet/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvenmark::wallet {
namespace {

std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              common::ByteSpan bytes) {
  // A bare file name has an empty parent path, so both the directory creation here and the
  // directory sync at the end are skipped for it.
  std::error_code ec;
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return std::unexpected(os_text(ec.value()));
  }

  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, and O_TRUNC drops
  // what an earlier failed call left there.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(os_text(errno));
  // A leftover temporary file keeps its old mode through O_CREAT.
  if (::fchmod(fd, 0600) != 0) {
    // The close may change errno, so the code is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected(os_text(err));
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts at
  // offset 4096 with 5904 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_text(err));
  }
  if (::close(fd) != 0)
    return std::unexpected(os_text(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(os_text(errno));
  // Makes the rename itself durable; a failure here leaves a complete file.
  if (!dir.empty()) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS)
    return std::unexpected(err);
  // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (::link(from.c_str(), to.c_str()) != 0)
    return std::unexpected(errno);
  // Until this succeeds both names refer to the same file; a failure is returned with `to` already
  // in place.
  if (::unlink(from.c_str()) != 0)
    return std::unexpected(errno);
  return {};
}

}  // namespace tolvenmark::wallet
