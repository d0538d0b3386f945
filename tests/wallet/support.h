// Test helpers shared by the wallet, account and vault tests: temporary
// directories, an in-memory keyring installed for one test, environment
// variables set for one test, and small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "wallet/keyring.h"

namespace tolvenmark::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvenmark-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs a fresh MemoryKeyring for the lifetime of the object.
class ScopedMemoryKeyring {
 public:
  ScopedMemoryKeyring() : ring_(std::make_shared<wallet::MemoryKeyring>()) {
    wallet::set_keyring(ring_);
  }
  ~ScopedMemoryKeyring() { wallet::set_keyring(std::make_shared<wallet::MemoryKeyring>()); }
  wallet::MemoryKeyring& operator*() { return *ring_; }
  wallet::MemoryKeyring* operator->() { return ring_.get(); }

 private:
  std::shared_ptr<wallet::MemoryKeyring> ring_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> run_command(const std::string& command);

}  // namespace tolvenmark::testing
