// The state command: the page's snapshot of the account, the credit, the
// chat server with its catalogue and what it says about itself, and the
// fixed facts of this build.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "credit/host.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::chat {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kModelsDeadlineMs = 30'000;
inline constexpr std::uint32_t kModelsSurbs = 16;
inline constexpr std::size_t kServerVersionChars = 32;

// {"v": 1, "kind": "models", "id"}.
Json models_request();

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t n);

// Stores what a model-list reply says about the server in the four cells,
// each coerced as the page expects.
void store_server_info(const Json& reply);

// The entries of "identities" that are valid addresses, in order, unchanged.
std::vector<std::string> valid_identities(const Json& reply);

// Fails only with the data directory's text or a stored phrase that does
// not rebuild; every network failure is silent.
boost::asio::awaitable<std::expected<Json, std::string>> state(const credit::Host& host,
                                                               transport::Transport& transport);

}  // namespace tolvenmark::chat
