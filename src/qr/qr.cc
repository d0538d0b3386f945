// QR matrices from libqrencode, drawn here as SVG.
#include "qr/qr.h"

#include <qrencode.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

namespace tolvenmark::qr {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPixels = 200;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// The smallest version that holds the text; modes chosen by the encoder.
QrPtr encode(std::string_view text, QRecLevel level) {
  if (text.find('\0') != std::string_view::npos) {
    // A C string cannot carry NUL: the whole text goes in byte mode.
    return QrPtr(QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0, level));
  }
  std::string owned(text);
  return QrPtr(QRcode_encodeString(owned.c_str(), 0, level, QR_MODE_8, 1));
}

std::string draw(const QRcode& code, std::string_view dark, std::string_view light) {
  const int modules = code.width + 2 * kQuietZone;
  const int scale = std::max(1, (kMinPixels + modules - 1) / modules);
  const int pixels = modules * scale;

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"{1}\"/><path fill=\"{2}\" d=\"",
      pixels, light, dark);
  // One rectangle per horizontal run of dark modules keeps the text short.
  for (int y = 0; y < code.width; ++y) {
    const unsigned char* row = code.data + static_cast<std::ptrdiff_t>(y) * code.width;
    for (int x = 0; x < code.width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < code.width && (row[x + run] & 1) != 0)
        ++run;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (x + kQuietZone) * scale,
                     (y + kQuietZone) * scale, run * scale, scale, run * scale);
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

// The width of the root element, as the logo placement reads it back.
double svg_width(std::string_view svg) {
  constexpr std::string_view kOpen = "width=\"";
  auto start = svg.find(kOpen);
  if (start == std::string_view::npos)
    return kMinPixels;
  start += kOpen.size();
  auto end = svg.find('"', start);
  if (end == std::string_view::npos)
    return kMinPixels;
  double w = 0;
  auto [ptr, ec] = std::from_chars(svg.data() + start, svg.data() + end, w);
  if (ec != std::errc() || ptr != svg.data() + end)
    return kMinPixels;
  return w;
}

// This program's monogram: a plain "M" as one open stroke in a 32 × 32 box,
// its middle dipping to the centre.
constexpr std::string_view kMonogram = "M6 25V8l10 10 10-10v17";

std::string logo_group(double w) {
  // {} on a double is the shortest text that reads back as the same number.
  return fmt::format(
      "<g transform=\"translate({0},{0}) scale({1})\">"
      "<circle r=\"23\" fill=\"#ffffff\"/>"
      "<circle r=\"23\" fill=\"none\" stroke=\"#7A5FFF\" stroke-width=\"1.5\"/>"
      "<g transform=\"translate(-16,-16)\" fill=\"none\" stroke=\"#7A5FFF\" "
      "stroke-width=\"2.8\" stroke-linejoin=\"round\" stroke-linecap=\"round\">"
      "<path d=\"{2}\"/></g></g>",
      w / 2, w / 200, kMonogram);
}

}  // namespace

std::string qr_svg(std::string_view text) {
  QrPtr code = encode(text, QR_ECLEVEL_M);
  if (!code)
    return {};
  return draw(*code, "#000", "#fff");
}

std::string qr_svg_zel(std::string_view text) {
  QrPtr code = encode(text, QR_ECLEVEL_H);
  if (!code)
    return {};
  std::string svg = draw(*code, "#7A5FFF", "#ffffff");
  const std::string logo = logo_group(svg_width(svg));
  constexpr std::string_view kClose = "</svg>";
  for (auto at = svg.find(kClose); at != std::string::npos;
       at = svg.find(kClose, at + logo.size() + kClose.size())) {
    svg.insert(at, logo);
  }
  return svg;
}

}  // namespace tolvenmark::qr
