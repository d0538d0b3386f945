#include "qr/qr.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "qr/qr_decode.h"

namespace tolvenmark::qr {
namespace {

using testing::decode_qr_svg;

// Lower-case letters only, so the encoder keeps to byte mode and the
// capacity is the byte-mode one.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

int root_size(const std::string& svg, std::string_view attr) {
  std::string key = std::string(attr) + "=\"";
  auto at = svg.find(key);
  if (at == std::string::npos || at > svg.find('>'))
    return -1;
  at += key.size();
  int v = -1;
  std::from_chars(svg.data() + at, svg.data() + svg.size(), v);
  return v;
}

class QrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::qr_tools_present())
        << "rsvg-convert and zbarimg are needed (Debian librsvg2-bin, zbar-tools)";
  }
};

struct Style {
  const char* name;
  std::string (*draw)(std::string_view);
  std::size_t byte_capacity;  // version 40 in byte mode at the style's level
  const char* dark;
};
const Style kStyles[] = {
    {"plain", qr_svg, 2331, "#000"},
    {"brand", qr_svg_zel, 1273, "#7A5FFF"},
};

TEST_F(QrTest, DecodesBackUpToTheCapacityAndIsEmptyBeyond) {
  for (const Style& style : kStyles) {
    SCOPED_TRACE(style.name);
    for (std::string text : {std::string("x"), std::string("hello, world"), letters(300),
                             letters(style.byte_capacity)}) {
      SCOPED_TRACE(text.size());
      std::string svg = style.draw(text);
      ASSERT_FALSE(svg.empty());
      EXPECT_EQ(svg.find('\n'), std::string::npos);
      EXPECT_NE(svg.find(style.dark), std::string::npos);
      int w = root_size(svg, "width");
      EXPECT_GE(w, 200);
      EXPECT_EQ(root_size(svg, "height"), w);
      EXPECT_EQ(decode_qr_svg(svg, text.size() > 1000 ? 4 : 2), text);
    }
    EXPECT_EQ(style.draw(letters(style.byte_capacity + 1)), "");
  }
}

TEST_F(QrTest, Utf8TextDecodesBack) {
  const std::string text = "grüße — 秘密 ✓";
  EXPECT_EQ(decode_qr_svg(qr_svg(text)), text);
  EXPECT_EQ(decode_qr_svg(qr_svg_zel(text)), text);
}

TEST(QrSizeTest, ModuleSizeIsTheSmallestThatReaches200Pixels) {
  // Version 1 (21 + 8 modules) needs 7 px: 203; version 2 (25 + 8): 7 px, 231;
  // version 40 (177 + 8): 2 px, 370.
  EXPECT_EQ(root_size(qr_svg("a"), "width"), 203);
  EXPECT_EQ(root_size(qr_svg(letters(20)), "width"), 231);
  EXPECT_EQ(root_size(qr_svg(letters(2331)), "width"), 370);
  std::string plain = qr_svg(letters(20));
  EXPECT_NE(plain.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(plain.find("fill=\"#000\""), std::string::npos);
}

// The module size as drawn: the height of the first dark run.
int module_px(const std::string& svg) {
  auto at = svg.find('v', svg.find(" d=\"M"));
  if (at == std::string::npos)
    return -1;
  int v = -1;
  std::from_chars(svg.data() + at + 1, svg.data() + svg.size(), v);
  return v;
}

TEST(QrSizeTest, PictureIsWholeModulesAndAtLeast200Square) {
  // Side in modules includes the 4-module quiet zone on both sides.
  struct Case {
    const char* name;
    std::string (*draw)(std::string_view);
    std::string text;
    int modules;
    int px;
  };
  const Case cases[] = {
      {"plain short", qr_svg, "a", 29, 7},
      {"plain v10 full", qr_svg, letters(213), 65, 4},
      {"plain v11 first", qr_svg, letters(214), 69, 3},
      {"brand short", qr_svg_zel, "a", 29, 7},
      {"brand v10 full", qr_svg_zel, letters(119), 65, 4},
      {"brand v11 first", qr_svg_zel, letters(120), 69, 3},
      {"plain v40", qr_svg, letters(2331), 185, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string svg = c.draw(c.text);
    ASSERT_FALSE(svg.empty());
    const int w = root_size(svg, "width");
    const int px = module_px(svg);
    EXPECT_EQ(root_size(svg, "height"), w);
    EXPECT_GE(w, 200);
    EXPECT_EQ(px, c.px);
    EXPECT_EQ(w, c.modules * px);
    // The smallest whole size: one pixel less per module falls short.
    EXPECT_LT(c.modules * (px - 1), 200);
  }
}

TEST(QrSizeTest, BrandLogoIsPlacedFromTheRootWidth) {
  // 10 bytes need version 2 at level H.
  std::string svg = qr_svg_zel(letters(10));
  ASSERT_EQ(root_size(svg, "width"), 231);
  const std::string group = "<g transform=\"translate(115.5,115.5) scale(1.155)\">";
  auto at = svg.find(group);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(svg.find(group, at + 1), std::string::npos);
  // The group goes last, right before the root's closing tag.
  EXPECT_EQ(svg.rfind("</svg>"), svg.size() - 6);
  EXPECT_EQ(svg.find("</svg>"), svg.size() - 6);
  std::string logo = svg.substr(at, svg.size() - 6 - at);
  EXPECT_NE(logo.find("<circle r=\"23\" fill=\"#ffffff\"/>"), std::string::npos);
  EXPECT_NE(logo.find("stroke=\"#7A5FFF\" stroke-width=\"1.5\""), std::string::npos);
  EXPECT_NE(logo.find("translate(-16,-16)"), std::string::npos);
  EXPECT_NE(logo.find("stroke-width=\"2.8\" stroke-linejoin=\"round\" stroke-linecap=\"round\""),
            std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);

  // Numbers are written in their shortest form, a whole one without a
  // fraction part: version 40 at 2 px is 370 wide.
  std::string large = qr_svg_zel(letters(1273));
  ASSERT_EQ(root_size(large, "width"), 370);
  EXPECT_NE(large.find("<g transform=\"translate(185,185) scale(1.85)\">"), std::string::npos);
}

}  // namespace
}  // namespace tolvenmark::qr
