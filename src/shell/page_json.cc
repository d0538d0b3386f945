/*
 * Repairs the escapes in a JSON text before parsing it, so a string cut inside a surrogate pair
 * still reaches the caller. The text is copied in one pass, with a flag telling whether the pass
 * stands inside a string. Escapes of unpaired halves are swapped for the replacement escape,
 * complete pairs and other text are copied unchanged, and the parser judges the result.
 */
#include "shell/page_json.h"

#include <optional>
#include <string>

namespace tolvenmark::shell {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

// The code unit of a "\uXXXX" escape starting at `at`, if there is one.
std::optional<unsigned> escape_at(std::string_view s, std::size_t at) {
  // Tested before any indexing, so `at` may lie past the end, as it can when the caller looks for
  // the second half of a pair.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u')
    return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

std::string mend_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string || c != '\\') {
      if (c == '"')
        in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = escape_at(s, i);
    if (!unit) {
      // Any other escape is two characters; a bad one is the reader's to refuse.
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      const std::optional<unsigned> next = escape_at(s, i + 6);
      if (next && is_low(*next)) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out += kReplacement;
    } else if (is_low(*unit)) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace

Json read_page_json(std::string_view text) {
  return Json::parse(mend_surrogates(text), nullptr, /*allow_exceptions=*/false);
}

}  // namespace tolvenmark::shell
