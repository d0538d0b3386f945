// Whole-file writes that a reader sees either before or after, never half
// done, and a rename that never replaces an existing file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/bytes.h"

namespace tolvenmark::wallet {

// Creates the target's directory, writes `bytes` to `temporary` (mode 0600,
// also when a leftover file is reused), syncs it and renames it over
// `target`. Errors are the operating system's texts; the target is intact
// after any failure.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              common::ByteSpan bytes);

// Renames `from` to `to` unless `to` exists; the error is errno (EEXIST when
// it does).
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

}  // namespace tolvenmark::wallet
