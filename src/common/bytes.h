// Byte containers and the few operations on them that every area needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::common {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Compares in time that depends only on the lengths, never on the contents.
bool constant_time_equal(ByteSpan a, ByteSpan b);

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string to_string(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes to_bytes(ByteSpan b) {
  return {b.begin(), b.end()};
}

inline void append(Bytes& out, ByteSpan more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t len);

}  // namespace tolvenmark::common
