// Base URLs, their text forms, and request paths and queries.
#include <gtest/gtest.h>

#include "mixnet/directory_api/directory_api.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

// Checks how base URLs are parsed and printed and how a request path and query are joined to them,
// mostly through tables of input and expected text. sanitize_url trims each path fragment, escapes
// it and appends it to the base path, then adds the parameters after any query the base already
// has. A Url can carry front hosts and a counter that picks the current one; copies and derived
// URLs share that counter, so several tests change it on one object and read it from another.
TEST(SanitizeUrl, PathTable) {
  struct Case {
    std::string base;
    RequestPath path;
    QueryPairs params;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.test/api/",
       {"v1", "/epoch/", "key-rotation-info"},
       {},
       "https://api.test/api/v1/epoch/key-rotation-info"},
      {"https://api.test/api",
       {"v1", "epoch", "key-rotation-info"},
       {},
       "https://api.test/api/v1/epoch/key-rotation-info"},
      {"https://api.test",
       {"v1", "epoch", "key-rotation-info"},
       {},
       "https://api.test/v1/epoch/key-rotation-info"},
      {"https://api.test/", {"v1", "", "x"}, {}, "https://api.test/v1/x"},
      {"https://api.test/", {"v1", "/", "x"}, {}, "https://api.test/v1//x"},
      {"https://api.test/", {" v1\t", "\n a/b \xC2\xA0", "x"}, {}, "https://api.test/v1/a%2Fb/x"},
      {"https://api.test/", {"v1", ".", "..", "x"}, {}, "https://api.test/v1/x"},
      {"https://api.test/", {"v1", "100%", "a?b#c"}, {}, "https://api.test/v1/100%25/a%3Fb%23c"},
      {"https://api.test/",
       {"v1", "nodes", "all"},
       {{"page", "2"}, {"per_page", "100"}},
       "https://api.test/v1/nodes/all?page=2&per_page=100"},
      {"https://api.test/",
       {"v1", "nodes", "all"},
       {{"q", "a b&c=d"}},
       "https://api.test/v1/nodes/all?q=a+b%26c%3Dd"},
      {"https://api.test/base?x=1",
       {"v1", "nodes", "all"},
       {{"page", "2"}},
       "https://api.test/base/v1/nodes/all?x=1&page=2"},
      {"https://api.test/base?x=1",
       {"v1", "nodes", "all"},
       {},
       "https://api.test/base/v1/nodes/all?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << base.error().text;
    EXPECT_EQ(sanitize_url(*base, c.path, c.params).as_str(), c.want);
  }
}

TEST(SanitizeUrl, KeepsFrontsAndSharesTheirCounter) {
  auto base = Url::make("https://api.test/", std::vector<std::string>{"https://f1.test"});
  Url out = sanitize_url(*base, {"v1", "a", "b"}, {});
  // Set after out was derived: out still sees 1, so it holds the same counter and not the value
  // from the time it was made.
  base->set_current_front(1);
  EXPECT_EQ(out.current_front(), 1u);
  EXPECT_EQ(out.fronts(), base->fronts());
}

// White space includes Unicode characters such as U+3000 and U+2029, and it may alternate with
// slashes at either end. Anything between the outermost other characters stays, as in "a / b".
TEST(SanitizeFragment, TrimsWhiteSpaceAndSlashesOnly) {
  EXPECT_EQ(sanitize_fragment(" /\u3000v1\u2029/ "), "v1");
  EXPECT_EQ(sanitize_fragment("a / b"), "a / b");
  EXPECT_EQ(sanitize_fragment("//"), "");
  // An empty fragment is dropped before trimming, but "//" becomes empty through trimming and is
  // kept. That is why "/" between two path segments gives a double slash in the table above, while
  // "" leaves no trace.
  EXPECT_EQ(to_sanitized_segments({"", "//", " x "}), (std::vector<std::string>{"", "x"}));
}

// Scheme and host are lower-cased, an absent path becomes "/", and a port is dropped when it is
// the scheme's default: 443 goes for https, 8080 stays for http.
TEST(Url, ParsesAndSerializesLikeABrowser) {
  EXPECT_EQ(Url::parse("HTTP://API.Test")->as_str(), "http://api.test/");
  EXPECT_EQ(Url::parse("https://api.test:443/x")->as_str(), "https://api.test/x");
  EXPECT_EQ(Url::parse("http://api.test:8080")->as_str(), "http://api.test:8080/");
  // The first has no colon to end a scheme, the second has no host.
  EXPECT_FALSE(Url::parse("httpfoo"));
  EXPECT_FALSE(Url::parse("http://"));
}

// The URL standard's first steps: C0 controls and spaces around the text go, tabs
// and line breaks inside it go, and "." and ".." path segments are resolved.
TEST(Url, CleansInputAndResolvesDotSegments) {
  // Percent-encoded dots count as dots, so ".%2E" climbs like "..". A ".." at the root has nothing
  // to remove, and one at the end leaves a trailing slash. Dots in the query or fragment, or
  // within a longer name such as "a..b", are left alone.
  const std::pair<std::string, std::string> cases[] = {
      {" https://api.test/ \n", "https://api.test/"},
      {"\x01https://api.test/x\x1F", "https://api.test/x"},
      {"https://api.\ntest/a\tb\r", "https://api.test/ab"},
      {"https://api.test/a/./b/../c", "https://api.test/a/c"},
      {"https://api.test/a/b/..", "https://api.test/a/"},
      {"https://api.test/a/.", "https://api.test/a/"},
      {"https://api.test/..", "https://api.test/"},
      {"https://api.test/a/%2e/b/.%2E/c", "https://api.test/a/c"},
      {"https://api.test/a/%2e%2e?x=../y#..", "https://api.test/?x=../y#.."},
      {"https://api.test/a..b/.c/", "https://api.test/a..b/.c/"},
  };
  for (const auto& [text, want] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text << ": " << url.error().text;
    EXPECT_EQ(url->as_str(), want) << text;
  }
  // Equality works on the resolved form, so two different spellings of the same address are equal.
  EXPECT_EQ(*Url::parse("https://api.test/x/../"), *Url::parse("https://api.test/"));
}

TEST(Url, TextFormEqualityAndFronts) {
  auto url = Url::make("https://api.test/", std::vector<std::string>{"https://f1.test"});
  ASSERT_TRUE(url);
  // The text form puts the current front before the arrow and the real URL after it.
  EXPECT_EQ(url->to_string(), "https://f1.test/=>https://api.test/");
  Url copy = *url;
  EXPECT_EQ(copy, *url);
  // There is one front, at index 0, so 1 is past the end of the list and means no front. The text
  // then shrinks to the plain URL, while the debug form still lists the front and the number.
  url->set_current_front(1);
  EXPECT_EQ(copy.to_string(), "https://api.test/");  // the copy shares the counter
  EXPECT_EQ(
      url->debug(),
      R"(Url { url: "https://api.test/", fronts: Some(["https://f1.test/"]), current_front: 1 })");

  auto plain = Url::parse("https://api.test/");
  EXPECT_NE(*plain, *url);
  EXPECT_EQ(*plain, *Url::parse("https://api.test"));
  // Equal URLs must hash alike, or they could not serve as keys in a hashed container.
  EXPECT_EQ(plain->hash(), Url::parse("https://api.test")->hash());
  auto empty = Url::make("https://api.test/", std::vector<std::string>{});
  EXPECT_NE(*plain, *empty);  // an empty list is not an absent one
  // One front that does not parse makes the whole call fail; it is not skipped.
  EXPECT_FALSE(Url::make("https://api.test/", std::vector<std::string>{"https://"}));
}

// The limit is an upper bound: a shorter commit is kept whole, and an empty one still leaves the
// last slash.
TEST(UserAgent, CutsTheCommitToSevenCharacters) {
  EXPECT_EQ((UserAgent{"app", "1.0", "linux", "0123456789abcdef"}.to_string()),
            "app/1.0/linux/0123456");
  EXPECT_EQ((UserAgent{"app", "1.0", "linux", "abc"}.to_string()), "app/1.0/linux/abc");
  EXPECT_EQ((UserAgent{"app", "1.0", "linux", ""}.to_string()), "app/1.0/linux/");
  EXPECT_EQ(
      (UserAgent{"a", "b", "c", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}.to_string()),
      "a/b/c/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
