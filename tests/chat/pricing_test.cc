// The embedded price table, its strict reader and the billing arithmetic.
#include "chat/pricing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "chat/billing.h"

namespace tolvenmark::chat {
namespace {

using Json = nlohmann::ordered_json;

// EXPECT is used because the fatal ASSERT macros need a function that returns void. The parsed
// table is moved out to the caller, not copied.
PricingTable table() {
  auto t = PricingTable::parse(PRICING_JSON);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return std::move(*t);
}

TEST(PricingTest, EmbeddedTableHasEveryEntryInOrder) {
  // Parsed into the ordered JSON type, since the library's default type sorts object members and
  // would hide their order in the text.
  Json j = Json::parse(PRICING_JSON);
  const char* keys[] = {"schema", "version", "source", "tier", "currency",
                        "unit",   "note",    "default", "models"};
  std::size_t i = 0;
  for (const auto& [k, v] : j.items())
    EXPECT_EQ(k, keys[i++]);
  EXPECT_EQ(j["schema"], "tolvenr/pricing@1");
  const char* ids[] = {"gemini-3.6-flash",
                       "gemini-3.5-flash",
                       "gemini-3.5-flash-lite",
                       "gemini-3.1-flash-lite",
                       "gemini-3-flash-preview",
                       "gemini-flash-latest",
                       "gemini-3.1-flash-lite-image",
                       "gemini-3.1-flash-image",
                       "gemini-2.5-flash-image",
                       "pollinations-512",
                       "pollinations-1024",
                       "pollinations-1536",
                       "llama-3.3-70b-versatile",
                       "llama-3.1-8b-instant",
                       "flux-schnell",
                       "openai/gpt-oss-20b",
                       "openai/gpt-oss-120b",
                       "moonshotai/kimi-k2-instruct",
                       "qwen/qwen3-32b",
                       "qwen/qwen3.6-27b",
                       "groq/compound",
                       "groq/compound-mini",
                       "allam-2-7b",
                       "gpt-5.4-nano",
                       "gpt-5.4-mini",
                       "gpt-5.4"};
  // This must stop the test on a mismatch, because the loop below indexes the list of ids by
  // position.
  ASSERT_EQ(j["models"].size(), std::size(ids));
  i = 0;
  for (const auto& [k, v] : j["models"].items()) {
    EXPECT_EQ(k, ids[i++]);
    EXPECT_FALSE(v.contains("fallback")) << k;
  }

  // From here the same text goes through the strict reader, so the two halves check the text and
  // what is made of it. Optional rates are compared with plain numbers, and an empty one equals
  // none of them.
  PricingTable t = table();
  EXPECT_EQ(t.version(), "2026-08-27");
  EXPECT_EQ(t.models().size(), 26u);
  EXPECT_EQ(t.labels().at("flux-schnell"), "FLUX.1 schnell (cloudflare, free tier)");
  EXPECT_EQ(t.price("flux-schnell").per_image, 0.001);
  EXPECT_EQ(t.price("gemini-3.5-flash-lite").audio_in, 0.3);
  EXPECT_EQ(t.price("gemini-3.1-flash-image").out_text, 3.0);
}

TEST(PricingTest, LookupIsByteExact) {
  PricingTable t = table();
  ModelPrice gpt = t.price("gpt-5.4");
  EXPECT_EQ(gpt.in, 2.5);
  EXPECT_EQ(gpt.out, 15.0);
  EXPECT_EQ(gpt.cached_in, 0.25);
  EXPECT_FALSE(gpt.fallback);
  EXPECT_EQ(gpt.tier, PriceTier::kStandard);
  // The whole default entry with its fallback mark set. Each id below is a near miss: another
  // case, a trailing space, the empty name, a shorter prefix. None may be trimmed, folded or
  // matched in part, or a caller would be billed at the wrong rate without the mark that says so.
  const ModelPrice def{1.5, 9, 0.15, 3.0, std::nullopt, std::nullopt, true, PriceTier::kStandard};
  for (const char* id : {"GPT-5.4", "gpt-5.4 ", "", "gpt-5", "unknown"})
    EXPECT_EQ(t.price(id), def) << id;
  EXPECT_EQ(t.price("pollinations-512").tier, PriceTier::kFree);
  EXPECT_EQ(t.price("gemini-3.6-flash").tier, PriceTier::kFreeTier);
}

// A table text with one model entry whose body is `entry`.
std::string with_entry(const std::string& entry, const std::string& def = R"({"in":1,"out":2})") {
  // With an entry of {"in":1} this gives {"default":{"in":1,"out":2},"models":{"m":{"in":1}}}.
  // Pieces are joined as text and not built as JSON, so that a duplicate member survives to reach
  // the reader.
  return R"({"default":)" + def + R"(,"models":{"m":)" + entry + "}}";
}

TEST(PricingTest, ReaderRulesAndTiers) {
  struct Case {
    std::string text;
    // Compared as a part of the reported error, so the reader may add a position or other detail
    // around it.
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"default":{"in":1,"out":2},"models":{}})", ""},  // no "version"
      {R"({"models":{}})", "missing field `default`"},
      {R"({"default":{"in":1,"out":2}})", "missing field `models`"},
      {with_entry(R"({"out":2})"), "missing field `in`"},
      {with_entry(R"({"in":1})"), "missing field `out`"},
      {with_entry(R"({"in":1,"out":2,"in":3})"), "duplicate field `in`"},
      {with_entry(R"({"in":"1","out":2})"), "invalid type"},
      {with_entry(R"({"in":1,"out":2,"tier":5})"), "invalid type"},
      {with_entry(R"({"in":1,"out":2,"fallback":"yes"})"), "invalid type"},
      {R"({"default":{"in":1,"out":2},"models":[]})", "invalid type"},
      {with_entry(R"({"in":1,"out":2,"cached_in":null,"tier":null,"label":null,"x":[1]})"), ""},
      {R"({"default":{"in":1,"out":2},"models":{},"extra":{"a":1,"a":2}})", "duplicate field `a`"},
      {"{", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto t = PricingTable::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.text << ": " << (t ? "" : t.error());
    } else {
      // This has to stop the test when the text parses after all: reading the error of a result
      // that holds a value is undefined behaviour.
      ASSERT_FALSE(t) << c.text;
      EXPECT_NE(t.error().find(c.error), std::string::npos) << c.text << ": " << t.error();
    }
  }

  // The default is always a fallback; tiers are exact and case-sensitive.
  auto t = PricingTable::parse(with_entry(R"({"in":1,"out":2,"tier":"Free"})",
                                          R"({"in":1,"out":2,"fallback":false,"tier":"free"})"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->default_price().fallback);
  EXPECT_EQ(t->default_price().tier, PriceTier::kFree);
  // "Free" with a capital is not a known tier and falls to the standard one; it is not an error.
  EXPECT_EQ(t->price("m").tier, PriceTier::kStandard);
  // A missing rate stays empty in the table. Putting the input rate in its place is left to the
  // billing arithmetic.
  EXPECT_FALSE(t->price("m").cached_in);
  EXPECT_EQ(t->version(), "");
  EXPECT_EQ(price_tier("free-tier"), PriceTier::kFreeTier);
  EXPECT_EQ(price_tier(std::nullopt), PriceTier::kStandard);
}

// A price in dollars per million tokens, divided by ten, is KELVO per token. For gpt-5.4-mini,
// 1000 × 0.75 + 500 × 4.5 = 3000, so the fair cost is 300 and the charge at 1.4 is 420. For
// gemini-3.5-flash, 695.4 × 1.4 = 973.56 is charged as 974. A free model with 100 tokens still
// costs the minimum of 1, but a turn with no usage at all costs 0, minimum or not.
TEST(BillingTest, WorkedExamples) {
  PricingTable t = table();
  struct Case {
    const char* model;
    TokenUsage usage;
    double fair;
    std::uint64_t charge;
  } cases[] = {
      {"gpt-5.4-mini", {1000, 500, 0, 0, 0}, 300.0, 420},
      {"gemini-3.5-flash", {1234, 567, 0, 0, 0}, 695.4, 974},
      {"llama-3.1-8b-instant", {100, 20, 0, 0, 0}, 0.66, 1},
      {"gemini-3.1-flash-image", {50, 20, 0, 0, 1120}, 6728.5, 9420},
      {"pollinations-512", {100, 0, 0, 0, 0}, 0.0, 1},
      {"gpt-5.4", {0, 0, 0, 0, 0}, 0.0, 0},
  };
  for (const auto& c : cases) {
    BillingResult r = compute_billing(t.price(c.model), c.usage, 1, true, 1.4);
    EXPECT_DOUBLE_EQ(r.fair_cost, c.fair) << c.model;
    EXPECT_EQ(r.charge, c.charge) << c.model;
    EXPECT_FALSE(r.fallback_price);
    EXPECT_TRUE(r.estimated);
  }
  // One token at the default input rate of 1.5 is 0.15, which would be charged as 1. The minimum
  // of 7 passed here raises it.
  BillingResult unknown = compute_billing(t.price("nope"), {1, 0, 0, 0, 0}, 7, false, 1.4);
  EXPECT_TRUE(unknown.fallback_price);
  EXPECT_FALSE(unknown.estimated);
  EXPECT_EQ(unknown.charge, 7u);
}

TEST(BillingTest, RateFallbacksAndImageRates) {
  PricingTable t = table();
  // Text output at out_text 1.5, picture tokens at 30.
  auto lite = compute_billing(t.price("gemini-3.1-flash-lite-image"), {0, 10, 0, 0, 1120}, 0, false,
                              1.0);
  // Text gives 15 and pictures 33600 before the division, so 3361.5. Billing the text at the
  // picture rate would give 3390.
  EXPECT_DOUBLE_EQ(lite.fair_cost, ceil_kelvo((10 * 1.5 + 1120 * 30.0) / 10.0));
  // No out_text: text output at out (30).
  auto nano = compute_billing(t.price("gemini-2.5-flash-image"), {0, 1000, 0, 0, 0}, 0, false, 1.0);
  EXPECT_DOUBLE_EQ(nano.fair_cost, 3000.0);
  // No cached_in or audio_in: both at in.
  auto llama = compute_billing(t.price("llama-3.3-70b-versatile"), {0, 0, 1000, 1000, 0}, 0, false,
                               1.0);
  // 2000 tokens at 0.59 are 1180, a tenth of which is 118: both kinds are billed as ordinary
  // input.
  EXPECT_DOUBLE_EQ(llama.fair_cost, 118.0);
  auto lite_audio =
      compute_billing(t.price("gemini-3.5-flash-lite"), {0, 0, 1000, 1000, 0}, 0, false, 1.0);
  // Where the table has its own rates they are used: 1000 audio tokens at 0.3 make 30 of the 33,
  // and the cached tokens at their lower rate make the other 3.
  EXPECT_DOUBLE_EQ(lite_audio.fair_cost, 33.0);
}

TEST(BillingTest, FactorsBelowOneOrNotFiniteCountAsOne) {
  // 1000 input tokens at 0.01, divided by ten, are a fair cost of exactly 1, so the charge shows
  // what the factor did. An infinite factor taken at its word would reach the top of the range,
  // and a NaN would come out as 0.
  ModelPrice p{0.01, 0.01, {}, {}, {}, {}, false, PriceTier::kStandard};
  const TokenUsage u{1000, 0, 0, 0, 0};  // fair 1.0
  for (double f : {0.5, std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1.0})
    EXPECT_EQ(compute_billing(p, u, 0, false, f).charge, 1u) << f;
  // 1 × 2.5 is rounded up to 3, so a charge is never less than the scaled cost.
  EXPECT_EQ(compute_billing(p, u, 0, false, 2.5).charge, 3u);
  // Saturation on absurd figures.
  ModelPrice huge{1e300, 0, {}, {}, {}, {}, false, PriceTier::kStandard};
  EXPECT_EQ(compute_billing(huge, u, 0, false, 1.0).charge,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(-3.0), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
}

// Costs are rounded up at the fourth decimal: 1.23451 becomes 1.2346. Noise from binary fractions
// must not count as an excess: 0.1 + 0.2 is slightly more than 0.3 in a double and still has to
// give 0.3, not 0.3001.
TEST(BillingTest, CeilKelvoAndTokenEstimates) {
  struct {
    double in, out;
  } cases[] = {{0.00001, 0.0001}, {1.23451, 1.2346},          {12.34561234, 12.3457},
               {0.1 + 0.2, 0.3},  {2.00000000000001, 2.0},     {0.0, 0.0},
               {300.0, 300.0},    {6954.0 / 1e6 * 1e5, 695.4}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(ceil_kelvo(c.in), c.out) << c.in;
  // Tokens are a quarter of the characters, rounded up, so 5 gives 2. The last row rules out the
  // usual (n + 3) / 4, whose addition would wrap at the largest value and give 0.
  struct {
    std::uint64_t n, tokens;
  } tokens[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {UINT64_MAX, UINT64_MAX / 4 + 1}};
  for (const auto& c : tokens)
    EXPECT_EQ(estimate_tokens(c.n), c.tokens) << c.n;
}

}  // namespace
}  // namespace tolvenmark::chat
