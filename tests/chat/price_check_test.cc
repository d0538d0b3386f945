// The fair estimate, the overcharge check and the paid answer.
#include "chat/price_check.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/log.h"
#include "credit/trust.h"

namespace tolvenmark::chat {
namespace {

// gpt-5.4-mini: output at 4.5 $/M, so n output tokens cost 0.45·n KELVO.
constexpr const char* kModel = "gpt-5.4-mini";

// The charge is passed as Json, not as a number, so that a test can send a fraction, a negative or
// a text where the price belongs. A non-empty image list exempts a reply from judgement, hence the
// empty default.
Json reply_with(Json charge, std::string text, Json images = Json::array()) {
  return Json{{"text", std::move(text)},
              {"usage", Json{{"billing", Json{{"priceKelvo", std::move(charge)}}}}},
              {"images", std::move(images)}};
}

Json one_message(Json content) {
  return Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
}

// An estimate takes characters to tokens at four to one, rounding up, then to a price that is
// rounded up again. 72 characters are 18 tokens, 8.1 KELVO; the expected 12 agrees with a factor
// of 1.4 (11.34). 80 characters are 20 tokens, 9 KELVO, then 12.6 and so 13. Four euro signs are
// 12 bytes; counted as bytes they would be 3 tokens and cost 2, not 1.
TEST(PriceCheckTest, EstimatesCountScalarValuesAndLineFeeds) {
  struct Case {
    const char* name;
    Json messages;
    std::string text;
    // Empty means that no estimate is possible, which differs from an estimate of 0: the first is
    // not judged at all, the second makes the limit 0.
    std::optional<std::uint64_t> estimate;
  } cases[] = {
      {"nothing at all", Json::array(), "", 0},
      {"one empty content is one character", one_message(""), "", 1},
      {"four three-byte characters are one token", Json::array(), "\u20ac\u20ac\u20ac\u20ac", 1},
      {"eighteen output tokens", Json::array(), std::string(72, 'a'), 12},
      {"twenty output tokens", Json::array(), std::string(80, 'a'), 13},
      {"content given as parts", one_message(Json::array({Json{{"type", "text"}}})), "", {}},
      {"message without content", Json::array({Json{{"role", "user"}}}), "", {}},
      {"messages not an array", Json{{"content", "x"}}, "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fair_price_estimate(kModel, c.messages, c.text), c.estimate) << c.name;
  // A model that is not listed gets no estimate, although the price table has a default entry. The
  // name is compared with its case.
  EXPECT_EQ(fair_price_estimate("not-in-the-table", Json::array(), "text"), std::nullopt);
  EXPECT_EQ(fair_price_estimate("GPT-5.4-mini", Json::array(), "text"), std::nullopt);
  // One, two, three and four bytes long in UTF-8: ten bytes, four scalar values.
  EXPECT_EQ(count_scalars("a\u00e9\u20ac\U0001F600"), 4u);
}

// A warning needs a charge above 50 and also above four times the estimate. An estimate of 12
// gives a limit of 48, so 51 is warned about; an estimate of 13 gives 52, so 51 and 52 pass and 53
// does not. Charges that are not unsigned whole numbers, and turns without an estimate, are left
// unjudged however large the figure.
TEST(PriceCheckTest, BoundaryTable) {
  struct Case {
    const char* name;
    Json reply;
    Json messages;
    bool warned;
  } cases[] = {
      {"50 is below the floor", reply_with(50, ""), one_message("hi"), false},
      {"51 over a limit of 4", reply_with(51, ""), one_message("hi"), true},
      {"51 over a limit of 48", reply_with(51, std::string(72, 'a')), Json::array(), true},
      {"51 under a limit of 52", reply_with(51, std::string(80, 'a')), Json::array(), false},
      {"52 equals the limit", reply_with(52, std::string(80, 'a')), Json::array(), false},
      {"53 over the limit", reply_with(53, std::string(80, 'a')), Json::array(), true},
      {"empty turn: limit 0", reply_with(51, ""), Json::array(), true},
      {"a picture reply", reply_with(9999, "", Json::array({"img"})), Json::array(), false},
      {"a fraction", reply_with(12.5, ""), Json::array(), false},
      {"a fraction over the floor", reply_with(99.5, ""), Json::array(), false},
      {"a negative charge", reply_with(-60, ""), Json::array(), false},
      {"a text charge", reply_with("99", ""), Json::array(), false},
      {"content given as parts", reply_with(9999, ""), one_message(Json::array()), false},
      {"usage that is not an object", Json{{"usage", "lots"}, {"text", ""}}, Json::array(), false},
      {"not an object", Json::array(), Json::array(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A flag stays on a server once set, so each row gets a server of its own. With a shared name,
    // the first warned row would make every later "not flagged" check fail.
    const std::string server = "srv-boundary-" + std::to_string(n++);
    Json warning = price_check(c.reply, kModel, c.messages, server);
    EXPECT_EQ(!warning.is_null(), c.warned) << c.name << ": " << warning.dump();
    EXPECT_EQ(credit::is_flagged(server), c.warned) << c.name;
  }
  // A model the table does not list is never judged.
  EXPECT_TRUE(price_check(reply_with(9999, ""), "unknown", Json::array(), "srv-unknown").is_null());
  EXPECT_FALSE(credit::is_flagged("srv-unknown"));
}

TEST(PriceCheckTest, WarningBytesReasonAndTheFlagLoggedOnce) {
  // The capture has to start before the first check, because the log line is written only when the
  // server is first flagged.
  common::log::CapturedLines lines;
  const std::string server = "srv-overcharging";
  Json first = price_check(reply_with(51, std::string(72, 'a')), kModel, Json::array(), server);
  // The dump pins the order of the members and the form of the numbers as well as their values:
  // the factor is printed as 4.0, the other two as whole numbers.
  EXPECT_EQ(first.dump(), R"({"kind":"overcharge","charged":51,"fairEstimate":12,"factor":4.0})");
  EXPECT_TRUE(lines.contains(common::log::Level::kError,
                             "[trust] flagged srv-overcharging as dishonest: overcharge: charged 51 "
                             "KELVO vs ~12 fair (>4×) — refusing further money ops to it this run"));
  // Already flagged: the warning again, no second log line.
  Json second = price_check(reply_with(600, ""), kModel, Json::array(), server);
  EXPECT_EQ(second["charged"], 600);
  EXPECT_EQ(second["fairEstimate"], 0);
  // Each comparison adds 0 or 1, so this counts the lines that name the server as flagged. Two
  // warnings must leave it at 1.
  int logged = 0;
  for (const auto& l : lines.lines())
    logged += l.text.find("flagged srv-overcharging") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

// The balance in the answer is the server's balance plus the credit still held, 1500 + 3000 =
// 4500. The input lists its balance first and the output does not, so the order is the function's
// own and not the reply's.
TEST(PriceCheckTest, PaidAnswerAddsHeldCreditSaturating) {
  const auto kMax = std::numeric_limits<std::uint64_t>::max();
  Json warning = Json{{"kind", "overcharge"}};
  Json full = paid_chat_reply(
      Json{{"balance", 1500}, {"text", "hi"}, {"usage", Json{{"a", 1}}}, {"images", Json::array()}},
      warning, 3000);
  EXPECT_EQ(full.dump(),
            R"({"text":"hi","usage":{"a":1},"balance":4500,"held":3000,"images":[],)"
            R"("priceWarning":{"kind":"overcharge"}})");
  // Members the reply lacks are written as null and not left out, and a missing balance counts as
  // 0, leaving the held 2000.
  EXPECT_EQ(paid_chat_reply(Json::object(), nullptr, 2000).dump(),
            R"({"text":null,"usage":null,"balance":2000,"held":2000,"images":null,)"
            R"("priceWarning":null})");
  // An unsigned sum would wrap round to 4 here, showing a huge balance as almost nothing. The next
  // two lines take a negative or fractional balance as 0.
  EXPECT_EQ(paid_chat_reply(Json{{"balance", kMax}}, nullptr, 5)["balance"], kMax);
  EXPECT_EQ(paid_chat_reply(Json{{"balance", -5}}, nullptr, 5)["balance"], 5);
  EXPECT_EQ(paid_chat_reply(Json{{"balance", 1.5}}, nullptr, 5)["balance"], 5);
}

}  // namespace
}  // namespace tolvenmark::chat
