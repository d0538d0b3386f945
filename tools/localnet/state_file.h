// The files the launcher leaves in its state folder for the program and
// scripts that read them while it runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolvenmark::localnet {

// Writes `text` and a line end as `name` in `state`, through a temporary
// file renamed over it, so a reader never sees half of it; the file and the
// rename are synced before it returns, so what it wrote outlives a crash.
// Gives the path; throws std::runtime_error when any step fails.
inline std::filesystem::path write_state_file(const std::filesystem::path& state,
                                              const std::string& name,
                                              const std::string& text) {
  const auto file = state / name;
  const auto temp = state / (name + ".tmp");
  auto fail = [](const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error("cannot " + what + " " + path.string() + ": " +
                              std::strerror(errno));
  };
  const std::string bytes = text + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw fail("write", temp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const auto e = fail("write", temp);
      ::close(fd);
      throw e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto e = fail("sync", temp);
    ::close(fd);
    throw e;
  }
  if (::close(fd) != 0)
    throw fail("close", temp);
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec)
    throw std::runtime_error("cannot rename " + temp.string() + ": " + ec.message());
  const int dir = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    throw fail("open", state);
  const int synced = ::fsync(dir);
  ::close(dir);
  if (synced != 0)
    throw fail("sync", state);
  return file;
}

}  // namespace tolvenmark::localnet
