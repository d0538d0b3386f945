// Billing arithmetic: what a reply fairly costs in KELVO from a model's list
// prices and its token counts, and the charge at a markup factor. Pure
// functions over values the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvenmark::chat {

// 100,000 KELVO per US dollar; prices are US dollars per million tokens.
inline constexpr double kKelvoPerUsd = 100'000.0;
inline constexpr double kTokensPerPriceUnit = 1'000'000.0;

enum class PriceTier : std::uint8_t { kFree = 0, kFreeTier = 1, kStandard = 2 };

// "free" → kFree, "free-tier" → kFreeTier, any other text or none →
// kStandard; exact and case-sensitive.
PriceTier price_tier(const std::optional<std::string_view>& tier);

struct ModelPrice {
  double in = 0;
  double out = 0;
  std::optional<double> cached_in;
  std::optional<double> audio_in;
  std::optional<double> out_text;
  std::optional<double> per_image;
  // The conservative default rather than a listed model's price.
  bool fallback = false;
  PriceTier tier = PriceTier::kStandard;

  bool operator==(const ModelPrice&) const = default;
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t text_output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t audio_input_tokens = 0;
  std::uint64_t output_tokens = 0;  // at "out"; an image model's picture tokens
};

struct BillingResult {
  double fair_cost = 0;  // KELVO, rounded up to four decimals
  std::uint64_t charge = 0;
  bool fallback_price = false;
  bool estimated = false;
};

BillingResult compute_billing(const ModelPrice& price,
                              const TokenUsage& usage,
                              std::uint64_t minimum,
                              bool estimated,
                              double factor);

// Rounded up to four decimal places, after dropping the binary noise below
// twelve significant digits.
double ceil_kelvo(double amount);

// ceil(count / 4) in integers; the count is of characters, not bytes.
constexpr std::uint64_t estimate_tokens(std::uint64_t count) {
  return count / 4 + (count % 4 != 0 ? 1 : 0);
}

// A double converted to u64: NaN and negatives give 0, too large gives the
// largest value.
std::uint64_t saturating_u64(double value);

}  // namespace tolvenmark::chat
