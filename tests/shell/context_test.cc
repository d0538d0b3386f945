// The application context: asset lookup with fallbacks and shared bodies,
// content types, and the policy completed per page load.
#include "shell/context.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credit/invoice.h"
#include "wallet/server_choice.h"

namespace tolvenmark::shell {
namespace {

// Packs one body the way the asset table stores it, so that serving it goes through real
// decompression.
std::string compress(const std::string& in) {
  // The size is the room available going in and the packed length coming out, hence the resize
  // after the call.
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small asset table built in memory. Entries point to bodies and bodies point into packed, so
// none of these vectors may grow or be reassigned once the constructor is done.
struct FakeAssets {
  std::vector<std::string> raw, packed;
  std::vector<AssetBody> bodies;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> index_hashes{"'sha256-AAA='", "'sha256-BBB='"};
  std::vector<std::string_view> shell_hashes{"'sha256-SHELL='"};
  EmbeddedAssets view;

  FakeAssets() {
    raw = {"<style nonce=\"__TOLVENMARK_STYLE_NONCE__\"></style>PAGE", "font-bytes", "<p>about</p>",
           "<p>docs</p>", "export {}"};
    for (auto& r : raw)
      packed.push_back(compress(r));
    // A second loop is needed because growing packed can move its strings, which would leave
    // pointers taken earlier dangling. For the same reason the addresses of bodies are taken only
    // after this loop.
    for (size_t i = 0; i < raw.size(); ++i) {
      auto* b = reinterpret_cast<const unsigned char*>(packed[i].data());
      // A body is the start and end of the packed bytes followed by the unpacked length.
      bodies.push_back({b, b + packed[i].size(), raw[i].size()});
    }
    // Both font weights point to the same body, as the weights of a variable font do in the real
    // table.
    entries = {{"/index.html", &bodies[0]},
               {"/vendor/fonts/inter-400-normal.woff2", &bodies[1]},
               {"/vendor/fonts/inter-700-normal.woff2", &bodies[1]},
               {"/about.html", &bodies[2]},
               {"/docs/index.html", &bodies[3]},
               {"/backend.js", &bodies[4]}};
    view = {entries, index_hashes, shell_hashes, "/* shell */"};
  }
};

TEST(ContextTest, FixedConfiguration) {
  FakeAssets a;
  AppContext ctx(a.view);
  const auto& c = ctx.config();
  EXPECT_EQ(c.version, "0.4.6");
  EXPECT_EQ(c.semver.major, 0u);
  EXPECT_EQ(c.semver.minor, 4u);
  EXPECT_EQ(c.semver.patch, 6u);
  EXPECT_EQ(c.identifier, "com.tolvenmark.app");
  EXPECT_EQ(c.window.title, "Tolvenmark");
  EXPECT_EQ(c.window.width, 1120);
  EXPECT_EQ(c.window.min_height, 600);
}

// A path may match exactly, with ".html" added, or as a directory holding index.html, with or
// without the final slash. Anything else gets the main page, so an unknown path such as
// "/settings" is an answer and not an error.
TEST(ContextTest, LookupFallbacks) {
  FakeAssets a;
  AppContext ctx(a.view);
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/backend.js", "/backend.js"}, {"/about", "/about.html"},    {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/settings", "/index.html"}, {"/", "/index.html"},
      {"/Backend.js", "/index.html"},  // exact match only
  };
  for (const auto& c : cases) {
    auto s = ctx.serve(c.request, "n0nce");
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->path, c.served) << c.request;
  }
}

// The nonce may be empty here since a font has nowhere to put one, and it is served without a
// policy.
TEST(ContextTest, SharedBodiesAreIdentical) {
  FakeAssets a;
  AppContext ctx(a.view);
  auto a400 = ctx.serve("/vendor/fonts/inter-400-normal.woff2", "");
  auto a700 = ctx.serve("/vendor/fonts/inter-700-normal.woff2", "");
  ASSERT_TRUE(a400 && a700);
  EXPECT_EQ(a400->body, "font-bytes");
  EXPECT_EQ(a400->body, a700->body);
  EXPECT_EQ(a400->content_type, "font/woff2");
  EXPECT_TRUE(a400->csp.empty());
}

// The type follows the last extension alone: ".traineddata.gz" is judged as gz and ".d.ts" as ts.
// Neither is known, so both fall back to plain bytes.
TEST(ContextTest, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/vendor/pdfjs/pdf.worker.min.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/backend.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/vendor/tesseract/tesseract-core-simd-lstm.wasm"),
            "application/wasm");
  EXPECT_EQ(content_type_for("/vendor/tesseract/eng.traineddata.gz"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/prune.d.ts"), "application/octet-stream");
}

// The same nonce has to appear in the page's style tag and in style-src, or the browser would not
// match the two. The page's own hashes come before the shell's in script-src.
TEST(ContextTest, PageGetsNonceAndHashes) {
  FakeAssets a;
  AppContext ctx(a.view);
  auto page = ctx.serve("/index.html", "abc123");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<style nonce=\"abc123\"></style>PAGE");
  const std::string& csp = page->csp;
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' "
                     "'sha256-SHELL=';"),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-abc123';"), std::string::npos);
  // Each directive is looked up separately, so their order in the policy is not fixed by this
  // test.
  for (const char* d :
       {"base-uri 'self'", "default-src 'self'", "font-src 'self'", "frame-src 'none'",
        "img-src 'self' data: blob:", "object-src 'none'", "style-src-attr 'unsafe-inline'",
        "worker-src 'self' blob:", "connect-src 'self' tolvenmark://localhost"}) {
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  }
  // Another HTML file has no inline-script hashes of its own.
  auto about = ctx.serve("/about.html", "n");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->csp.find("sha256-AAA"), std::string::npos);
  EXPECT_NE(about->csp.find("sha256-SHELL"), std::string::npos);
}

// Unlike the tests above, this one and the two after it use the table really built into the
// program, so they also check the build step that packs the assets.
TEST(ContextTest, EmbeddedTableHoldsThePage) {
  const auto& assets = embedded_assets();
  AppContext ctx = build_context();
  auto page = ctx.serve("/index.html", "n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("nonce=\"n\""), std::string::npos);
  EXPECT_EQ(assets.index_script_hashes.size(), 3u);  // pre-paint, classic, module
  EXPECT_EQ(assets.shell_script_hashes.size(), 1u);
  EXPECT_TRUE(ctx.serve("/backend.js", ""));
  // Dependencies and test pages sit beside the web sources but must not be shipped in the table.
  for (const auto& e : assets.entries) {
    EXPECT_FALSE(e.path.starts_with("/node_modules")) << e.path;
    EXPECT_FALSE(e.path.starts_with("/tests/")) << e.path;
  }
  // The script hashes are those of the packed text, card domain written in.
  EXPECT_EQ(page->body.find("__TOLVENMARK_CARD_DOMAIN__"), std::string::npos);
}

// What the page offers is what the native side can honour: the card
// provider the invoice vets links against, and an official server only
// when the built-in address is a deployment's.
TEST(ContextTest, PackedPageAgreesWithTheNativeSettings) {
  AppContext ctx = build_context();
  auto page = ctx.serve("/index.html", "n");
  ASSERT_TRUE(page);
  // The whole declaration is matched, not just the domain, so a mention elsewhere in the page
  // cannot satisfy the check.
  EXPECT_NE(page->body.find(fmt::format("const CARD_DOMAIN = '{}';", credit::card_domain())),
            std::string::npos);
  const std::string official(wallet::built_in_server_is_placeholder()
                                 ? std::string_view()
                                 : wallet::kDefaultServerAddress);
  EXPECT_NE(page->body.find(fmt::format("const OFFICIAL_SERVER = '{}';", official)),
            std::string::npos);
}

// The web fonts come from npm at build time: every weight path is served
// as a font, and a variable family's weights share one stored body.
TEST(ContextTest, EmbeddedFontsFromNpm) {
  const auto& assets = embedded_assets();
  AppContext ctx = build_context();
  // The variable flag decides both comparisons at the end: true means all weights equal the first,
  // false means each later weight differs from it.
  const struct {
    const char* family;
    std::vector<int> weights;
    bool variable;
  } families[] = {
      {"fraunces", {500, 600, 700}, true},       {"hanken-grotesk", {400, 500, 600, 700}, true},
      {"ibm-plex-mono", {400, 500, 600}, false}, {"inter", {400, 500, 600, 700}, true},
      {"jetbrains-mono", {400, 500, 600}, true}, {"space-grotesk", {400, 500, 600, 700}, true},
  };
  for (const auto& f : families) {
    std::vector<std::string> bodies;
    std::vector<const AssetBody*> stored;
    for (int w : f.weights) {
      const std::string path = fmt::format("/vendor/fonts/{}-{}-normal.woff2", f.family, w);
      auto served = ctx.serve(path, "");
      ASSERT_TRUE(served) << path;
      EXPECT_EQ(served->path, path);  // no fallback to the page
      EXPECT_EQ(served->content_type, "font/woff2");
      // Every WOFF2 file starts with these four bytes, so this catches a page or an error text
      // stored under a font's name.
      EXPECT_EQ(served->body.substr(0, 4), "wOF2") << path;
      bodies.push_back(served->body);
      // Collects the stored body behind each path. Comparing these pointers shows whether storage
      // is shared, which equal served text alone would not prove.
      for (const auto& e : assets.entries) {
        if (e.path == path)
          stored.push_back(e.body);
      }
    }
    // Each path must occur exactly once in the table; a missing or repeated entry changes the
    // count.
    ASSERT_EQ(stored.size(), f.weights.size()) << f.family;
    for (size_t i = 1; i < bodies.size(); ++i) {
      // For ibm-plex-mono the 500 and 600 weights are each compared with 400, and both must differ
      // in content and in storage.
      EXPECT_EQ(bodies[i] == bodies[0], f.variable) << f.family;
      EXPECT_EQ(stored[i] == stored[0], f.variable) << f.family;
    }
  }
}

}  // namespace
}  // namespace tolvenmark::shell
