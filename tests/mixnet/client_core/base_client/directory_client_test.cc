// Which URLs the directory API client is built over, and the failure when
// there are none.
#include "mixnet/client_core/base_client/directory_client.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

namespace api = directory_api;

// Checks which base URLs the built client ends up with, given a configured list and an optional
// caller list. A non-empty caller list replaces the configured one, an absent or empty one falls
// back to it, and with nothing on either side the build returns an error. The client's URLs are
// compared in sorted order, so their original order is not tested.
std::vector<std::string> texts(const std::vector<api::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls)
    out.push_back(u.as_str());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConstructZelApiClientTest, GivenUrlsElseConfiguredEndpointsElseTheDirectoryError) {
  const std::vector<api::Url> configured = {*api::Url::parse("http://127.0.0.1:1/"),
                                            *api::Url::parse("http://127.0.0.2:1/")};
  const std::vector<api::ApiUrl> given = {{.url = "http://127.0.0.3:1/", .front_hosts = {}}};
  struct Case {
    const char* name;
    std::vector<api::Url> configured;
    // An absent list and an empty one differ: both fall back, but only the empty one logs a
    // warning.
    std::optional<std::vector<api::ApiUrl>> given;
    std::vector<std::string> expected;  // empty: the build fails
    bool warns_empty_list;
  };
  const Case cases[] = {
      {"given list", configured, given, {"http://127.0.0.3:1/"}, false},
      {"empty list", configured, std::vector<api::ApiUrl>{}, texts(configured), true},
      {"no list", configured, std::nullopt, texts(configured), false},
      {"nothing configured", {}, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::log::CapturedLines logs;
    auto client = construct_zel_api_client(c.configured, c.given, std::nullopt);
    EXPECT_EQ(logs.contains(common::log::Level::kWarn,
                            "[client_core] Provided zel_api_urls is empty, falling back to config "
                            "endpoints"),
              c.warns_empty_list);
    // An empty expectation stands for a failed build, so the loop moves on before anything reads
    // the missing client.
    if (c.expected.empty()) {
      ASSERT_FALSE(client);
      EXPECT_TRUE(client.error().message().starts_with("failed to resolve a query to zel API: "))
          << client.error().message();
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(texts(client->base_urls()), c.expected);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
