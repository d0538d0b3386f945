// Doubles for the account and held-credit tests: an application whose data
// directory is a temporary one (or unavailable), and a purse reader that
// reads "coins:<n>" texts.
#pragma once

#include <charconv>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/held_credit.h"

namespace tolvenmark::shell::test {

class TempDirApp : public App {
 public:
  explicit TempDirApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  bool emit(std::string_view, const Json&) override { return true; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (!dir_)
      return std::unexpected(std::string("no data directory here"));
    return *dir_;
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("no resources"));
  }

 private:
  std::optional<std::filesystem::path> dir_;
};

class CountPurse final : public Purse {
 public:
  explicit CountPurse(std::uint64_t n) : n_(n) {}
  std::uint64_t remaining_coins() const override { return n_; }

 private:
  std::uint64_t n_;
};

class CountPurseReader final : public PurseReader {
 public:
  std::expected<std::unique_ptr<Purse>, std::string> restore(std::string_view text) const override {
    constexpr std::string_view kPrefix = "coins:";
    std::uint64_t n = 0;
    if (!text.starts_with(kPrefix))
      return std::unexpected(std::string("not a purse"));
    auto [ptr, ec] = std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size())
      return std::unexpected(std::string("not a purse"));
    return std::make_unique<CountPurse>(n);
  }
};

}  // namespace tolvenmark::shell::test
