// QR codes as SVG text: the plain black-on-white form and the branded form
// with the monogram in the middle.
#pragma once

#include <string>
#include <string_view>

namespace tolvenmark::qr {

// Level M, at least 200 × 200 pixels with the quiet zone; the empty text when
// no QR code can hold `text`.
std::string qr_svg(std::string_view text);
// Level H in the brand colours with the logo over the centre; the empty text
// when no QR code can hold `text`.
std::string qr_svg_zel(std::string_view text);

}  // namespace tolvenmark::qr
