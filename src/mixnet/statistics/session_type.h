// The kind of a client session, as the remember-me setting and request carry it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvenmark::mixnet::statistics {

enum class SessionType : std::uint8_t {
  Vpn = 0,
  Mixnet = 1,
  Wasm = 2,
  Native = 3,
  Socks5 = 4,
  Unknown = 5,
};

// "Vpn", "Mixnet", ...; also the debug text.
std::string_view name(SessionType t);
std::string debug_string(SessionType t);
// The JSON form: the name as a JSON string, quotes included.
std::string to_json_text(SessionType t);

}  // namespace tolvenmark::mixnet::statistics
