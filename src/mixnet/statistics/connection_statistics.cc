/*
 * Folds connection events into four running ticket counters and two country codes, and renders the
 * result as JSON text. A ticket event adds its count to the counter chosen by its ticket code,
 * while a country event overwrites the code held before. Rendering passes both codes through the
 * string escaper, which checks each non-ASCII sequence, so the output stays well-formed UTF-8
 * whatever bytes the codes hold.
 */
#include "mixnet/statistics/connection_statistics.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::statistics {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80)
    return 1;
  // C0 and C1 could start nothing but overlong forms, so they reach the final 0, as do stray
  // continuation bytes 80 to BF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size())
    return 0;
  // The mask keeps the lead byte's payload bits. For E2 82 AC, 0x7F >> 3 is 0x0F, so c goes 0x2,
  // 0x82, 0x20AC.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below its
  // minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char ch = text[i];
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      const std::size_t len = utf8_len(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Skips one byte, not the whole sequence, so the next byte may still start a valid one. A
        // text ending in E2 82 gives two replacement characters.
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20)
          out += fmt::format("\\u{:04x}", b);
        else
          out += ch;
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ConnectionStats::to_json() const {
  return fmt::format(
      "{{\"mixnet_entry_spent\":{},\"vpn_entry_spent\":{},\"mixnet_exit_spent\":{},"
      "\"vpn_exit_spent\":{},\"wg_exit_country_code\":{},\"mix_exit_country_code\":{}}}",
      mixnet_entry_spent, vpn_entry_spent, mixnet_exit_spent, vpn_exit_spent,
      json_string(wg_exit_country_code), json_string(mix_exit_country_code));
}

void ConnectionStatsControl::handle_event(const ConnectionStatsEvent& event) {
  switch (event.kind) {
    case ConnectionStatsEvent::Kind::TicketSpent:
      // The codes do not follow the field order of ConnectionStats: 1 is the mixnet exit and 2 the
      // VPN entry.
      switch (event.ticket_type) {
        case 0:
          stats_.mixnet_entry_spent += event.count;
          break;
        case 1:
          stats_.mixnet_exit_spent += event.count;
          break;
        case 2:
          stats_.vpn_entry_spent += event.count;
          break;
        case 3:
          stats_.vpn_exit_spent += event.count;
          break;
        default:
          break;
      }
      break;
    case ConnectionStatsEvent::Kind::WgExitCountry:
      stats_.wg_exit_country_code = event.country_code;
      break;
    case ConnectionStatsEvent::Kind::MixExitCountry:
      stats_.mix_exit_country_code = event.country_code;
      break;
  }
}

}  // namespace tolvenmark::mixnet::statistics
