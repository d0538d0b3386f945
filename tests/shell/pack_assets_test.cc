// The asset packer as the build runs it: identical files stored once, npm
// files entering through a manifest, compressed bodies reused while their
// bytes are unchanged, and the card domain written in before the inline
// scripts are hashed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string script_hash(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

class PackAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvenmark-pack-XXXXXX";
    dir_ = mkdtemp(tmpl);
    web_ = dir_ / "web";
    out_ = dir_ / "out";
    put(web_ / "index.html",
        "<html><style nonce=\"__TOLVENMARK_STYLE_NONCE__\"></style>"
        "<script>const d = '__TOLVENMARK_CARD_DOMAIN__';</script>"
        "<script>const s = '__TOLVENMARK_SERVER_ADDRESS__';</script></html>");
    put(web_ / "a.js", "export const a = 1;\n");
    put(web_ / "same.js", "export const a = 1;\n");
    put(dir_ / "vendor/node_modules/pkg/files/font.woff2", "wOF2 font bytes");
    put(dir_ / "vendor/files.txt",
        "# served path, then the file under node_modules\n"
        "/vendor/fonts/x-400-normal.woff2 pkg/files/font.woff2\n"
        "/vendor/fonts/x-700-normal.woff2 pkg/files/font.woff2\n");
    put(dir_ / "shell.js", "(() => {})();");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the packer; returns its exit status.
  int pack(const std::string& domain, const std::string& server = "") {
    std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + TOLVENMARK_PACKER + "' '" +
                      web_.string() + "' '" + (dir_ / "shell.js").string() + "' '" +
                      out_.string() + "' --card-domain '" + domain + "' --server-address '" + server + "' --vendor '" +
                      (dir_ / "vendor/files.txt").string() + "' -- '" +
                      (web_ / "index.html").string() + "' '" + (web_ / "a.js").string() +
                      "' '" + (web_ / "same.js").string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  size_t fresh() {
    std::smatch m;
    std::string t = slurp(out_ / "pack_time.txt");
    EXPECT_TRUE(std::regex_search(t, m, std::regex("(\\d+) bodies compressed anew"))) << t;
    return m.empty() ? 0 : std::stoul(m[1]);
  }

  fs::path dir_, web_, out_;
};

TEST_F(PackAssetsTest, StoresOnceReusesBodiesAndWritesTheDomain) {
  ASSERT_EQ(pack("Pay.Example"), 0);
  // Five paths, three different contents.
  EXPECT_EQ(fresh(), 3u);
  const std::string table = slurp(out_ / "assets_table.cc");
  for (const char* p : {"\"/index.html\"", "\"/a.js\"", "\"/same.js\"",
                        "\"/vendor/fonts/x-400-normal.woff2\"", "\"/vendor/fonts/x-700-normal.woff2\""})
    EXPECT_NE(table.find(p), std::string::npos) << p;
  const std::string blobs = slurp(out_ / "assets_blobs.cc");
  size_t incbins = 0;
  for (size_t at = 0; (at = blobs.find(".incbin", at)) != std::string::npos; ++at)
    ++incbins;
  EXPECT_EQ(incbins, 3u);
  // The inline script is hashed as served: the domain written in, lower case.
  EXPECT_NE(table.find(script_hash("const d = 'pay.example';")), std::string::npos);
  // The official server: the wallet's built-in address, as given.
  ASSERT_EQ(pack("pay.example", "Ab3.Cd4@Ef5"), 0);
  EXPECT_NE(slurp(out_ / "assets_table.cc").find(script_hash("const s = 'Ab3.Cd4@Ef5';")),
            std::string::npos);
  ASSERT_EQ(pack("Pay.Example"), 0);

  // Nothing changed: nothing is compressed again.
  ASSERT_EQ(pack("pay.example"), 0);
  EXPECT_EQ(fresh(), 0u);
  // One page edit: one body.
  put(web_ / "a.js", "export const a = 2;\n");
  ASSERT_EQ(pack("pay.example"), 0);
  EXPECT_EQ(fresh(), 1u);
  // The old body left the cache; four remain (index, a, same, font).
  size_t cached = 0;
  for (const auto& f : fs::directory_iterator(out_ / "cache")) {
    EXPECT_EQ(f.path().extension(), ".br") << f.path();
    ++cached;
  }
  EXPECT_EQ(cached, 4u);
}

TEST_F(PackAssetsTest, RefusesWhatCannotBePacked) {
  EXPECT_NE(pack("pay.example</script><script>alert(1)"), 0);
  EXPECT_NE(pack("pay example"), 0);
  EXPECT_NE(pack("pay.example", "Ab3.Cd4@Ef5';alert(1)//"), 0);
  put(dir_ / "vendor/files.txt", "/vendor/x.js pkg/files/missing.js\n");
  EXPECT_NE(pack(""), 0);
  put(dir_ / "vendor/files.txt", "vendor/x.js pkg/files/font.woff2\n");
  EXPECT_NE(pack(""), 0);  // served paths begin with a slash
}

}  // namespace
