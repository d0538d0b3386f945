// The embedded page files: brotli-compressed bodies, shared between paths
// with identical content, plus the script hashes the security policy needs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvenmark::shell {

struct AssetBody {
  const unsigned char* begin;
  const unsigned char* end;
  std::size_t raw_size;
};

struct AssetEntry {
  std::string_view path;  // leading slash, exact match
  const AssetBody* body;
};

struct EmbeddedAssets {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> index_script_hashes;  // "'sha256-…'", document order
  std::span<const std::string_view> shell_script_hashes;
  std::string_view shell_script;  // injected before any page script runs
};

// The table generated from web/ when the program is built.
const EmbeddedAssets& embedded_assets();

}  // namespace tolvenmark::shell
