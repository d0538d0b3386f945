// Reply pricing and the overcharge check.
#include "chat/price_check.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "chat/billing.h"
#include "chat/pricing.h"
#include "credit/trust.h"
#include "documents/chat_link.h"

namespace tolvenmark::chat {

// Works out a fair price for a reply from the embedded price table and sets the server's stated
// charge against it. price_check reads the charge, fair_price_estimate turns character counts into
// tokens and tokens into a price, and the result is either a warning object or null. Null covers
// both an acceptable charge and a reply that could not be judged. paid_chat_reply takes that
// result along with the reply and builds the answer for the page.
std::uint64_t count_scalars(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;  // continuation bytes belong to the scalar before
  return n;
}

// The test subtracts from the maximum instead of adding first, so it cannot wrap itself: with a
// one below the maximum and b = 3, 3 > 1 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A real 0 and an absent or mistyped member look alike to the caller; session_status looks at
// "balance" separately for that reason.
std::uint64_t unsigned_or_zero(const Json& object, std::string_view key) {
  if (!object.is_object())
    return 0;
  auto it = object.find(std::string(key));
  if (it == object.end() || !documents::is_unsigned_integer(*it))
    return 0;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> fair_price_estimate(std::string_view model,
                                                 const Json& messages,
                                                 std::string_view reply_text) {
  auto table = PricingTable::parse(PRICING_JSON);
  if (!table)
    return std::nullopt;
  const ModelPrice price = table->price(model);
  if (price.fallback)
    return std::nullopt;  // unlisted models are never judged
  if (!messages.is_array())
    return std::nullopt;
  std::uint64_t input_chars = 0;
  // One unusable message voids the whole estimate instead of being skipped: a lower input count
  // would shrink the fair price and could make a correct charge look excessive. Contents "hi" and
  // "né" count 3 + 3 = 6, the two-byte letter being one scalar.
  for (const Json& m : messages) {
    if (!m.is_object())
      return std::nullopt;
    auto content = m.find("content");
    if (content == m.end() || !content->is_string())
      return std::nullopt;
    // Each content is followed by a line feed.
    input_chars += count_scalars(content->get_ref<const std::string&>()) + 1;
  }
  TokenUsage usage;
  usage.input_tokens = estimate_tokens(input_chars);
  usage.text_output_tokens = estimate_tokens(count_scalars(reply_text));
  return compute_billing(price, usage, 1, true, kFairMarkup).charge;
}

Json price_check(const Json& reply,
                 std::string_view model,
                 const Json& messages,
                 std::string_view server) {
  if (!reply.is_object())
    return nullptr;
  const Json::json_pointer at("/usage/billing/priceKelvo");
  // contains comes first because at throws on a missing path.
  if (!reply.contains(at) || !documents::is_unsigned_integer(reply.at(at)))
    return nullptr;
  const std::uint64_t charge = reply.at(at).get<std::uint64_t>();
  if (auto images = reply.find("images");
      images != reply.end() && images->is_array() && !images->empty())
    return nullptr;  // picture replies are not estimated
  std::string_view text;
  if (auto t = reply.find("text"); t != reply.end() && t->is_string())
    text = t->get_ref<const std::string&>();
  auto estimate = fair_price_estimate(model, messages, text);
  if (!estimate)
    return nullptr;
  // With the factor at 4.0 an estimate of 20 gives a limit of 80: a charge of 80 passes and 81
  // warns. An estimate of 10 gives 40, yet 50 still passes because it lies under the floor of 51.
  const std::uint64_t limit =
      saturating_u64(std::ceil(static_cast<double>(*estimate) * kOverchargeFactor));
  if (charge < kOverchargeFloor || charge <= limit)
    return nullptr;
  credit::flag_server(server, fmt::format("overcharge: charged {} KELVO vs ~{} fair (>{:g}×)",
                                          charge, *estimate, kOverchargeFactor));
  Json warning = Json::object();
  warning["kind"] = "overcharge";
  warning["charged"] = charge;
  warning["fairEstimate"] = *estimate;
  warning["factor"] = kOverchargeFactor;
  return warning;
}

Json paid_chat_reply(const Json& reply, Json price_warning, std::uint64_t held) {
  // Absent members become null, so the page finds the same six keys even when the reply is not an
  // object.
  auto member = [&](std::string_view key) -> Json {
    if (!reply.is_object())
      return nullptr;
    auto it = reply.find(std::string(key));
    return it == reply.end() ? Json(nullptr) : *it;
  };
  Json out = Json::object();
  out["text"] = member("text");
  out["usage"] = member("usage");
  // A reply without a usable balance counts as 0 here, which leaves `held` alone as the balance.
  out["balance"] = saturating_add(unsigned_or_zero(reply, "balance"), held);
  out["held"] = held;
  out["images"] = member("images");
  out["priceWarning"] = std::move(price_warning);
  return out;
}

}  // namespace tolvenmark::chat
