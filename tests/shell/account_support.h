// Doubles for the account and held-credit tests: an application whose data
// directory is a temporary one (or unavailable), and counted purse texts.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/held_credit.h"
#include "support/purses.h"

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

using credit::testing::purse_text;

}  // namespace tolvenmark::shell::test
