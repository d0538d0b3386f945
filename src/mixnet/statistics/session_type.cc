/*
 * Maps session types to their fixed names, which the debug and JSON forms both reuse.
 */
#include "mixnet/statistics/session_type.h"

namespace tolvenmark::mixnet::statistics {

std::string_view name(SessionType t) {
  switch (t) {
    case SessionType::Vpn:
      return "Vpn";
    case SessionType::Mixnet:
      return "Mixnet";
    case SessionType::Wasm:
      return "Wasm";
    case SessionType::Native:
      return "Native";
    case SessionType::Socks5:
      return "Socks5";
    // Leaves the switch so that Unknown and values outside the enumerators share one fallback, and
    // callers get a valid name for any input.
    case SessionType::Unknown:
      break;
  }
  return "Unknown";
}

std::string debug_string(SessionType t) {
  return std::string(name(t));
}

std::string to_json_text(SessionType t) {
  // The names need no escaping.
  std::string out = "\"";
  out += name(t);
  out += '"';
  return out;
}

}  // namespace tolvenmark::mixnet::statistics
