// The facade's configuration: the core configuration it derives, the endpoint
// lists, the application's traffic values, and a connect that cannot list
// any gateway.
#include "mixnet/sdk/config.h"

#include <gtest/gtest.h>

#include "mixnet/sdk/mixnet_client.h"
#include "mixnet/sdk/transport_factory/transport_factory.h"
#include "runtime/harness.h"
#include "transport/transport.h"

namespace tolvenmark::mixnet::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using network_defaults::ValidatorDetails;
using network_defaults::ZelNetworkDetails;

// Checks how the facade turns a Config, a network description and the application's traffic
// numbers into core settings, and what a connect reports when the network details cannot work. The
// first three tests call plain functions and compare the returned values. The two connect tests
// start coroutines on a harness, settle it and then read an optional string that the coroutine
// fills in, so a match also proves that the coroutine finished. URL lists are compared as text
// through the helper below.
std::vector<std::string> texts(const std::vector<directory_api::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls)
    out.push_back(u.as_str());
  return out;
}

TEST(SdkConfigTest, EndpointListsKeepOrderAndSkipMissingOrUnparsableEntries) {
  ZelNetworkDetails details;
  // The entries differ in which half is usable: the second has no usable URL at all, the third
  // only a good first one. A bad half must not take the good half with it, so the two lists end up
  // with three and two entries.
  details.validators = {
      ValidatorDetails::make("https://rpc-a.test/", "https://api-a.test/api/"),
      ValidatorDetails::make("not a url", std::nullopt),
      ValidatorDetails::make("https://rpc-c.test/", "also not a url"),
      ValidatorDetails::make("https://rpc-d.test/", "https://api-d.test/"),
  };
  EXPECT_EQ(texts(get_orud_endpoints(details)),
            (std::vector<std::string>{"https://rpc-a.test/", "https://rpc-c.test/",
                                      "https://rpc-d.test/"}));
  EXPECT_EQ(texts(get_api_endpoints(details)),
            (std::vector<std::string>{"https://api-a.test/api/", "https://api-d.test/"}));
  // No validators at all gives an empty list and not an error.
  details.validators.clear();
  EXPECT_TRUE(get_api_endpoints(details).empty());
}

TEST(SdkConfigTest, CoreConfigurationCarriesTheTuningAndTheClientRecord) {
  Config config;
  // Differs from the 15 ms default, so the check below fails if the tuning is dropped on the way.
  config.debug_config.traffic.average_packet_delay = 7ms;
  auto orud = *directory_api::Url::parse("https://rpc.test/");
  auto api = *directory_api::Url::parse("https://api.test/");
  auto core = config.as_base_client_config({orud}, {api});
  EXPECT_EQ(core.debug.traffic.average_packet_delay, 7ms);
  EXPECT_EQ(core.client.id, "_default-zel-sdk-client");
  EXPECT_EQ(core.client.version, "1.21.4");
  // The core's flag has the opposite sense of enabled_credentials_mode, so a Config that does not
  // enable credentials gives true here.
  EXPECT_TRUE(core.client.disabled_credentials_mode);
  EXPECT_EQ(texts(core.client.orud_urls), (std::vector<std::string>{"https://rpc.test/"}));
  EXPECT_EQ(texts(core.get_zel_api_endpoints()), (std::vector<std::string>{"https://api.test/"}));

  // The builder's defaults.
  auto builder = MixnetClientBuilder::new_ephemeral();
  const Config& built = builder.config();
  EXPECT_FALSE(built.user_chosen_gateway);
  EXPECT_FALSE(built.enabled_credentials_mode);
  EXPECT_EQ(built.network_details, ZelNetworkDetails::default_details());
}

TEST(SdkConfigTest, TrafficValuesReplaceTheirDefaultsAtLeastOneMillisecond) {
  // The input holds plain millisecond counts and a flag; the other fields are the settings
  // expected from it.
  struct Case {
    transport::TrafficOverrides in;
    Duration packet, sending, cover;
    bool no_cover_stream;
  };
  // Each number is clamped separately. Zero becomes 1 ms; in the last row 86'400'001 is one
  // millisecond over a day and becomes 24h, as does the largest 64-bit value, while the 5 beside
  // them passes unchanged.
  const Case cases[] = {
      {{15, 20, 200, false}, 15ms, 20ms, 200ms, false},
      {{0, 0, 0, true}, 1ms, 1ms, 1ms, true},
      // Far beyond any sensible mean: a day, never an overflow.
      {{~std::uint64_t{0}, 86'400'001, 5, false}, 24h, 24h, 5ms, false},
  };
  for (const Case& c : cases) {
    DebugConfig d = apply_traffic_overrides(DebugConfig::defaults(), c.in);
    EXPECT_EQ(d.traffic.average_packet_delay, c.packet);
    EXPECT_EQ(d.traffic.message_sending_average_delay, c.sending);
    EXPECT_EQ(d.cover_traffic.loop_cover_average_delay, c.cover);
    EXPECT_EQ(d.cover_traffic.disable_loop_cover_stream, c.no_cover_stream);
    // Everything else keeps its default.
    DebugConfig expected = DebugConfig::defaults();
    expected.traffic.average_packet_delay = c.packet;
    expected.traffic.message_sending_average_delay = c.sending;
    expected.cover_traffic.loop_cover_average_delay = c.cover;
    expected.cover_traffic.disable_loop_cover_stream = c.no_cover_stream;
    // One field from each of two groups that the overrides do not touch stands for the rest.
    EXPECT_EQ(d.reply_surbs.max_stored_surbs, expected.reply_surbs.max_stored_surbs);
    EXPECT_EQ(d.topology.refresh_interval, expected.topology.refresh_interval);
  }
}

TEST(SdkConnectTest, NetworkWithoutDirectoryEndpointsFailsListingGateways) {
  ZelNetworkDetails details = ZelNetworkDetails::new_mainnet();
  // The validators stay but lose their directory URL. Unchanged, these details would be refused by
  // the build, as the last test shows; changed like this they build, and the failure comes only
  // from the connect.
  for (auto& v : details.validators)
    v.directory_api_url.reset();

  runtime::testing::Harness h;
  // The facade itself, then the same through the transport's interfaces.
  auto disconnected = MixnetClientBuilder::new_ephemeral().network_details(details).build();
  ASSERT_TRUE(disconnected);
  std::optional<std::string> facade_text;
  // The lambda captures nothing and gets everything as parameters. Parameters live in the
  // coroutine's frame, while captures would live in the lambda object, a temporary that is gone
  // before the coroutine resumes.
  h.start([](std::unique_ptr<DisconnectedMixnetClient> d,
             std::optional<std::string>& out) -> asio::awaitable<void> {
    auto r = co_await DisconnectedMixnetClient::connect_to_mixnet(std::move(d));
    out = r ? std::string("connected") : r.error().message();
  }(std::move(*disconnected), facade_text));
  h.settle();
  EXPECT_EQ(facade_text, "list of zel apis is empty");

  TransportFactoryOptions options;
  options.network_details = details;
  auto factory = make_transport_factory(options);
  auto built = factory->build(transport::BuildOptions{});
  ASSERT_TRUE(built);
  std::optional<std::string> transport_text;
  h.start([](std::unique_ptr<transport::DisconnectedMixnetClient> d,
             std::optional<std::string>& out) -> asio::awaitable<void> {
    auto r = co_await d->connect_to_mixnet();
    // The transport interface has an error type of its own, so this checks that the facade's text
    // passes through the adapter unchanged.
    out = r ? std::string("connected") : r.error().text;
  }(std::move(*built), transport_text));
  h.settle();
  EXPECT_EQ(transport_text, "list of zel apis is empty");
}

// A client built from the built-in placeholders could reach nothing: the build
// says what is missing at once, and the transport's connect (whose failure
// the page shows as the route error) says the same, with no lookup made.
TEST(SdkConnectTest, PlaceholderDetailsRefuseToBuildAndSayWhatIsMissing) {
  // Expected in three places: bare from the factory's build, and behind the prefix "mixnet build
  // failed: " in both the transport's result and its progress report.
  const std::string missing =
      "built-in network details are placeholders: set TOLVENMARK_NETWORK_DETAILS or start the "
      "program with scripts/run";
  TransportFactoryOptions options;
  options.network_details = ZelNetworkDetails::new_mainnet();
  auto factory = make_transport_factory(options);
  auto built = factory->build(transport::BuildOptions{});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, missing);

  // Fails each request with a text of its own, so a connect that stopped at a directory lookup
  // would not produce the text expected below.
  struct NoDirectory final : transport::HttpGetter {
    asio::awaitable<std::expected<transport::HttpAnswer, std::string>> get(
        std::string, std::chrono::milliseconds) override {
      co_return std::unexpected(std::string("no directory here"));
    }
  };
  runtime::testing::Harness h;
  transport::TransportOptions t_options;
  // The transport gets only a pointer to the clock, so the harness has to be declared first and
  // destroyed last.
  t_options.clock = &h.clock;
  t_options.factory = factory;
  t_options.http = std::make_shared<NoDirectory>();
  transport::Transport t(std::move(t_options));
  std::vector<std::string> failed;
  // Only the details of failed steps are kept, so the last check can demand exactly one failure
  // report, whatever other steps are announced.
  t.set_progress_sink([&](std::string_view step, std::string_view detail) {
    if (step == "failed")
      failed.emplace_back(detail);
  });
  std::optional<std::string> error;
  h.start([](transport::Transport& t, std::optional<std::string>& out) -> asio::awaitable<void> {
    auto r = co_await t.ensure_connected();
    out = r ? std::string("connected") : r.error();
  }(t, error));
  h.settle();
  EXPECT_EQ(error, "mixnet build failed: " + missing);
  EXPECT_EQ(failed, std::vector<std::string>{"mixnet build failed: " + missing});
}

}  // namespace
}  // namespace tolvenmark::mixnet::sdk
