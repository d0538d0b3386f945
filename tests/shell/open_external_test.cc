// open_external with a stub xdg-open on PATH that records its arguments.
#include "shell/open_external.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;

// SetUp puts a private directory with a fake xdg-open at the front of PATH, a test calls
// open_external, and recorded() polls the file that the fake appends its arguments to. PATH
// belongs to the whole process, so TearDown puts the old value back before the next test runs.
class OpenExternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tolvenmark-open-XXXXXX";
    dir_ = mkdtemp(tmpl);
    record_ = dir_ / "argv";
    std::ofstream stub(dir_ / "xdg-open");
    // One line per argument, then a marker so the reader knows it is complete.
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_.string()
         << "'; done\necho END >> '" << record_.string() << "'\n";
    // Closing flushes the script and releases the write handle; Linux refuses to execute a file
    // that is still open for writing.
    stub.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The opener runs as a separate process, so its record may appear after open_external has
  // returned. Waiting for the END line avoids comparing a half-written record, and the fallback
  // text makes a missing run show up as a readable mismatch.
  std::string recorded() {
    for (int i = 0; i < 500; ++i) {  // at most ~5 s
      std::ifstream in(record_);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("END\n") != std::string::npos)
        return ss.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<stub never ran>";
  }
  fs::path dir_, record_;
  std::string old_path_;
};

TEST_F(OpenExternalTest, StartsTheOpenerWithTheUrlAsOnlyArgument) {
  // A shell would act on the semicolon, the $( ), the quotes and the ampersand. Splitting would
  // add lines to the record, so an exact match proves one untouched argument.
  const std::string url = "https://example.org/a?x=1;$(touch$IFS'pwned')&y='2'";
  ASSERT_TRUE(open_external(url));
  EXPECT_EQ(recorded(), url + "\nEND\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenExternalTest, RefusesOtherSchemes) {
  // Upper-case HTTPS and a leading space are refused too, so callers must pass the scheme in lower
  // case with nothing before it.
  for (const char* url : {"mailto:a@b.c", "HTTPS://example.org", "file:///etc/passwd",
                          "javascript:alert(1)", " https://x", "http:/x", "https:///x", "https://",
                          "https://a.example/a b", "https://a.example/\n", "https://a.example/\t",
                          "https://a.example/\x7f", "https://a.example/\x01", "https://a.example/x|y",
                          "https://a.example/%zz", "https://a example/", "http://:80/", "https:x",
                          "https://a\"b.example/", "https://a`b.example/"}) {
    auto r = open_external(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "only http(s) urls are allowed");
  }
  // The stub appends to its record, so a refused address that had started it would leave extra
  // lines ahead of this one.
  ASSERT_TRUE(open_external("http://127.0.0.1/"));
  EXPECT_EQ(recorded(), "http://127.0.0.1/\nEND\n");  // only the accepted one ran
}

// User information before the host makes an address read as another site
// ("https://tolvenmark.app@evil.example/" goes to evil.example).
TEST_F(OpenExternalTest, RefusesAnAddressWithUserInformation) {
  // The last entry has an encoded "@" ahead of a raw one; the raw one still marks user
  // information.
  for (const char* url : {"https://tolvenmark.app@evil.example/topup", "https://@evil.example/",
                          "http://user:pw@a.example/", "https://a.example%40b@evil.example/"}) {
    auto r = open_external(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "an address with user information is not opened") << url;
  }
  // An "@" after the host is the path's.
  ASSERT_TRUE(open_external("https://a.example/@b"));
  EXPECT_EQ(recorded(), "https://a.example/@b\nEND\n");
}

// A second "#" is refused raw and taken encoded, as the page sends it.
TEST_F(OpenExternalTest, TakesASecondHashOnlyEncoded) {
  auto raw = open_external("https://docs.example/#/guide#install");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "only http(s) urls are allowed");
  ASSERT_TRUE(open_external("https://docs.example/#/guide%23install"));
  EXPECT_EQ(recorded(), "https://docs.example/#/guide%23install\nEND\n");
}

TEST_F(OpenExternalTest, TakesEveryPartAnAddressCanHold) {
  const std::string url = "https://[::1]:8443/p%E2%80%AE?q=%5B1%5D&r=(2)#frag";
  ASSERT_TRUE(open_external(url));
  EXPECT_EQ(recorded(), url + "\nEND\n");
}

TEST_F(OpenExternalTest, MissingOpenerReportsTheSystemError) {
  // PATH is narrowed to the stub's directory before the stub is removed, otherwise an opener
  // installed on the machine could be found instead.
  setenv("PATH", dir_.string().c_str(), 1);
  fs::remove(dir_ / "xdg-open");
  auto r = open_external("https://example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace tolvenmark::shell
