// Where the application keeps its files, request ids, and the optional
// entity-model files.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/rand_hex.h"
#include "shell/app.h"

namespace tolvenmark::shell {

inline constexpr std::string_view kAppIdentifier = "com.tolvenmark.app";

std::expected<std::filesystem::path, std::string> data_dir(const App& app);
// Request ids and nonces: the one helper below every area.
using common::rand_hex;
// (model, tokenizer) under the resource directory, else the data directory.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> smart_paths(const App& app);

// The XDG data home joined with the identifier, from the environment.
std::expected<std::filesystem::path, std::string> platform_app_data_dir();
// The directory the running program's resources are installed in.
std::expected<std::filesystem::path, std::string> platform_resource_dir();

}  // namespace tolvenmark::shell
