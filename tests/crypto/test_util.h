// Small helpers for the crypto tests: hex literals and running the Debian
// tools (b3sum, python3) that compute reference answers.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/hex.h"

namespace tolvenmark::crypto::testing {

inline common::Bytes hex(std::string_view text) {
  auto r = common::hex_decode(text);
  EXPECT_TRUE(r.has_value()) << "bad hex literal";
  return r ? *r : common::Bytes{};
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  common::Bytes b = hex(text);
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline std::string to_hex(common::ByteSpan b) {
  return common::hex_encode(b);
}

// The i % 251 pattern of the BLAKE3 reference vectors.
inline common::Bytes pattern(std::size_t len) {
  common::Bytes out(len);
  for (std::size_t i = 0; i < len; ++i)
    out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// A file under the test temp dir that disappears with the object.
class TempFile {
 public:
  explicit TempFile(common::ByteSpan contents) {
    std::string tmpl = ::testing::TempDir() + "tmcryptoXXXXXX";
    int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    std::size_t off = 0;
    while (fd >= 0 && off < contents.size()) {
      ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
      if (n <= 0)
        break;
      off += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
      ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool tool_available(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output with trailing white
// space removed, or nothing if it failed.
inline std::optional<std::string> run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p)
    return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = pclose(p);
  if (status != 0)
    return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r'))
    out.pop_back();
  return out;
}

}  // namespace tolvenmark::crypto::testing
