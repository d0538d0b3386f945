// Building the directory API client.
#include "mixnet/client_core/base_client/directory_client.h"

#include <utility>

#include "common/log.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace log = common::log;

namespace {

// Builds the directory client from one of two URL sources and turns every builder error into a
// client core error. `construct_zel_api_client` picks the source, and `build_from` does the shared
// part: it creates the builder, applies the optional settings and builds. The source also decides
// the response format, through the `binary` argument.
std::expected<directory_api::Client, ClientCoreError> build_from(
    const std::vector<directory_api::ApiUrl>& urls,
    bool binary,
    const std::optional<directory_api::UserAgent>& user_agent) {
  auto builder = directory_api::ClientBuilder::new_with_fronted_urls(urls);
  if (!builder)
    return std::unexpected(ClientCoreError::zel_api_query_failure(std::move(builder.error())));
  if (binary)
    builder->with_bincode();
  if (user_agent)
    builder->with_user_agent(*user_agent);
  auto client = builder->build();
  if (!client)
    return std::unexpected(ClientCoreError::zel_api_query_failure(std::move(client.error())));
  return std::move(*client);
}

}  // namespace

std::expected<directory_api::Client, ClientCoreError> construct_zel_api_client(
    const std::vector<directory_api::Url>& configured_endpoints,
    const std::optional<std::vector<directory_api::ApiUrl>>& zel_api_urls,
    const std::optional<directory_api::UserAgent>& user_agent,
    crypto::Rng& rng) {
  log::debug("[client_core] construct_zel_api_client called with zel_api_urls: {}",
             zel_api_urls ? "true" : "false");
  if (zel_api_urls) {
    // A present but empty list counts as no list, so it is logged and the configured endpoints are
    // used.
    if (!zel_api_urls->empty()) {
      log::info(
          "[client_core] Building zel-api client from provided URLs (with domain fronting "
          "support): {} URLs",
          zel_api_urls->size());
      return build_from(*zel_api_urls, false, user_agent);
    }
    log::warn("[client_core] Provided zel_api_urls is empty, falling back to config endpoints");
  }
  log::debug("[client_core] Building basic zel-api HTTP client from config endpoints");
  // Copied because the shuffle works in place and the caller passes the same list to the topology
  // provider afterwards.
  std::vector<directory_api::Url> endpoints = configured_endpoints;
  if (endpoints.empty())
    log::warn("[client_core] No API endpoints configured in config, this may cause issues");
  // The random order keeps clients with identical configuration from all listing the same endpoint
  // first.
  crypto::shuffle(rng, endpoints);
  std::vector<directory_api::ApiUrl> urls;
  urls.reserve(endpoints.size());
  // Configured endpoints carry no front hosts, so each becomes a plain URL entry.
  for (const auto& e : endpoints)
    urls.push_back(directory_api::ApiUrl{.url = e.as_str(), .front_hosts = std::nullopt});
  log::debug("[client_core] Using {} config API endpoints", urls.size());
  return build_from(urls, true, user_agent);
}

}  // namespace tolvenmark::mixnet::client_core::base_client
