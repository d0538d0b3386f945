// The client with the layered resolver plugged in: its built-in table answers
// when encrypted DNS cannot be reached.
#include <gtest/gtest.h>

#include "mixnet/directory_api/test_support.h"
#include "support/http/http_server.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

namespace th = tolvenmark::test::http;

// The provider and the web server sit on different loopback addresses, so the address at which the
// request arrives shows where the name was resolved.
TEST(LayeredResolver, StaticTableAnswersWhenEncryptedDnsIsDown) {
  th::HttpServer server({.addresses = {"127.0.0.2"}});
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", R"({"id": 9, "name": "z"})"));
  dns::Settings settings;
  // Nothing listens on this port, and both the TLS and the HTTPS entry of the only provider point
  // at it, so neither encrypted transport can give an answer.
  const std::uint16_t closed = th::unused_port();
  dns::Provider provider;
  provider.tls_name = "dns.test";
  provider.addresses = {boost::asio::ip::make_address("127.0.0.1")};
  provider.tls_port = closed;
  provider.https_port = closed;
  settings.providers = {provider};
  settings.static_addrs = {{"table.test", {boost::asio::ip::make_address("127.0.0.2")}}};
  // The lookup limit of 3 s is shorter than the 5 s for the whole request, which leaves time to
  // fall back to the table and still fetch the item.
  settings.overall_timeout = std::chrono::seconds(3);

  InnerClientConfig config = registry::default_builder();
  config.total_timeout = std::chrono::seconds(5);
  config.resolver = resolver_from(dns::DnsResolver::with_settings(settings));
  auto builder = ClientBuilder::create(fmt::format("http://table.test:{}/", server.port()));
  builder->with_inner_config(config).with_secure_dns(false);
  Client client = *builder->build();

  boost::asio::io_context io;
  auto got = testing::run(io, client.get_json<testing::Sample>({"v1", "sample", "item"}, {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, 9u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].local_address, "127.0.0.2");
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
