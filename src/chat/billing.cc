// The billing arithmetic.
#include "chat/billing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace tolvenmark::chat {

// A missing tier and an unrecognised one both fall through to standard; the match is
// case-sensitive.
PriceTier price_tier(const std::optional<std::string_view>& tier) {
  if (tier == "free")
    return PriceTier::kFree;
  if (tier == "free-tier")
    return PriceTier::kFreeTier;
  return PriceTier::kStandard;
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0)
    return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  // Drops the fraction, so a caller that must round up applies ceil first. The checks above are
  // needed because converting an out-of-range double is undefined.
  return static_cast<std::uint64_t>(value);
}

// Rounds up to four decimals: 0.12341 becomes 1234.1, then 1235, then 0.1235.
double ceil_kelvo(double amount) {
  double y = amount * 10'000.0;
  // Twelve significant digits, then read back: 0.30000000000000004 · 10^4
  // becomes 3000 before the ceiling instead of 3001.
  std::string text = fmt::format("{:.11e}", y);
  double rounded = y;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), rounded);
  if (ec != std::errc() || ptr != text.data() + text.size())
    rounded = y;
  return std::ceil(rounded) / 10'000.0;
}

BillingResult compute_billing(const ModelPrice& price,
                              const TokenUsage& usage,
                              std::uint64_t minimum,
                              bool estimated,
                              double factor) {
  const double cached = price.cached_in.value_or(price.in);
  const double audio = price.audio_in.value_or(price.in);
  const double text_out = price.out_text.value_or(price.out);

  // Each count is priced on its own and added, so input_tokens must not include cached or audio
  // tokens, or those would be charged twice.
  double total = price.in * static_cast<double>(usage.input_tokens);
  total += cached * static_cast<double>(usage.cached_input_tokens);
  total += audio * static_cast<double>(usage.audio_input_tokens);
  total += text_out * static_cast<double>(usage.text_output_tokens);
  total += price.out * static_cast<double>(usage.output_tokens);

  BillingResult r;
  // The fair cost carries neither the factor nor the minimum; those affect only the charge.
  r.fair_cost = ceil_kelvo(total / kTokensPerPriceUnit * kKelvoPerUsd);
  r.fallback_price = price.fallback;
  r.estimated = estimated;
  const bool empty = usage.input_tokens == 0 && usage.text_output_tokens == 0 &&
                     usage.cached_input_tokens == 0 && usage.audio_input_tokens == 0 &&
                     usage.output_tokens == 0;
  if (empty)
    return r;  // the minimum is for replies, not for nothing
  // A NaN, infinite or below-one factor counts as 1, so it cannot push the charge below the fair
  // cost.
  const double f = std::isfinite(factor) && factor >= 1.0 ? factor : 1.0;
  // A fair cost of 2.3001 at factor 1.5 is 3.45015, charged as 4, or as 10 when the minimum is 10.
  r.charge = std::max(saturating_u64(std::ceil(f * r.fair_cost)), minimum);
  return r;
}

}  // namespace tolvenmark::chat
