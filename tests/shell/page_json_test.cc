// The page's command arguments as the web view writes them.
#include "shell/page_json.h"

#include <gtest/gtest.h>

namespace tolvenmark::shell {
namespace {

TEST(PageJsonTest, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* text;     // as the web view writes it
    const char* wanted;   // the value read, dumped again
  };
  const Case cases[] = {
      {R"({"t":"A\ud83d"})", "{\"t\":\"A\uFFFD\"}"},
      {R"({"t":"\ud83d text"})", "{\"t\":\"\uFFFD text\"}"},
      {R"({"t":"\ude42B"})", "{\"t\":\"\uFFFDB\"}"},
      {R"({"t":"\uD83D\uD83D\uDE42"})", "{\"t\":\"\uFFFD🙂\"}"},
      {R"({"t":"\ud83d\u0041"})", "{\"t\":\"\uFFFDA\"}"},
      {R"({"\udc00":["\ud800","ok"]})", "{\"\uFFFD\":[\"\uFFFD\",\"ok\"]}"},
      // Whole pairs and other escapes stay as they are.
      {R"({"t":"\ud83d\ude42 \u00e9 \" \\ \n"})", "{\"t\":\"🙂 é \\\" \\\\ \\n\"}"},
      // An escaped backslash followed by "ud83d" is text, not an escape.
      {R"({"t":"\\ud83d"})", R"({"t":"\\ud83d"})"},
      {R"(["x\\\ud83d"])", "[\"x\\\\\uFFFD\"]"},
  };
  for (const Case& c : cases) {
    const Json j = read_page_json(c.text);
    ASSERT_FALSE(j.is_discarded()) << c.text;
    EXPECT_EQ(j.dump(), c.wanted) << c.text;
  }
}

TEST(PageJsonTest, TextThatIsNotJsonIsDiscarded) {
  for (const char* text : {"", "{", R"({"t":"\ud83"})", R"({"t":"\x"})", R"({"t":"a)", "{} {}"})
    EXPECT_TRUE(read_page_json(text).is_discarded()) << text;
}

}  // namespace
}  // namespace tolvenmark::shell
