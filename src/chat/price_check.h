// The client's own price for a paid reply, the overcharge check against the
// server's stated charge, and the paid answer the page receives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvenmark::chat {

using Json = nlohmann::ordered_json;

// A charge above this multiple of the fair estimate is an overcharge...
inline constexpr double kOverchargeFactor = 4.0;
// ...unless it is below this floor.
inline constexpr std::uint64_t kOverchargeFloor = 51;
// The markup and minimum the estimate allows the server.
inline constexpr double kFairMarkup = 1.4;

// Unicode scalar values in valid UTF-8 text.
std::uint64_t count_scalars(std::string_view text);

// The fair price of a turn in KELVO, or none: a model the table does not
// list, or messages that are not an array of string "content"s.
std::optional<std::uint64_t> fair_price_estimate(std::string_view model,
                                                 const Json& messages,
                                                 std::string_view reply_text);

// The price warning for a completed paid reply: null, or the overcharge
// object, in which case `server` is flagged as dishonest.
Json price_check(const Json& reply,
                 std::string_view model,
                 const Json& messages,
                 std::string_view server);

// {"text", "usage", "balance", "held", "images", "priceWarning"}; balance is
// the server's figure plus `held`, saturating.
Json paid_chat_reply(const Json& reply, Json price_warning, std::uint64_t held);

// Saturating sum of two credit figures.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The member when it is an unsigned integer, else 0.
std::uint64_t unsigned_or_zero(const Json& object, std::string_view key);

}  // namespace tolvenmark::chat
