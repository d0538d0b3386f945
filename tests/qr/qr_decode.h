// Renders SVG text with rsvg-convert and reads the QR code back with zbarimg.
#pragma once

#include <optional>
#include <string>

#include "wallet/support.h"

namespace tolvenmark::testing {

inline bool qr_tools_present() {
  return run_command(
             "command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null && "
             "echo ok")
      .has_value();
}

// The decoded text, or none when rendering or decoding failed. `zoom` enlarges
// the picture so that large versions keep several pixels per module.
inline std::optional<std::string> decode_qr_svg(const std::string& svg, int zoom = 2) {
  TempDir dir;
  write_file(dir.path() / "qr.svg", svg);
  const std::string png = (dir.path() / "qr.png").string();
  if (!run_command("rsvg-convert -z " + std::to_string(zoom) + " -b white -o '" + png + "' '" +
                   (dir.path() / "qr.svg").string() + "' 2>/dev/null"))
    return std::nullopt;
  auto out = run_command("zbarimg --raw -q '" + png + "' 2>/dev/null");
  if (!out)
    return std::nullopt;
  if (!out->empty() && out->back() == '\n')
    out->pop_back();
  return out;
}

}  // namespace tolvenmark::testing
