// The directory API client of a client core, from the given URLs or else the
// configured endpoints.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/client_core/error.h"
#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::client_core::base_client {

// Given URLs are used unchanged (no binary responses); an empty or absent
// list falls back to the configured endpoints, shuffled, with binary
// responses. No endpoints at all fail the build.
std::expected<directory_api::Client, ClientCoreError> construct_zel_api_client(
    const std::vector<directory_api::Url>& configured_endpoints,
    const std::optional<std::vector<directory_api::ApiUrl>>& zel_api_urls,
    const std::optional<directory_api::UserAgent>& user_agent,
    crypto::Rng& rng = crypto::os_rng());

}  // namespace tolvenmark::mixnet::client_core::base_client
