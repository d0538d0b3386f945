// The facade against a small mix network on loopback: a directory, one
// gateway and three mix nodes. A client builds, connects (registering on a
// first connection, authenticating on a second), sends itself a message with
// 30 reply SURBs, answers it through one of them and receives the answer,
// then disconnects; the same network serves the production Transport.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "mixnet/sdk/mixnet_client.h"
#include "mixnet/sdk/transport_factory/transport_factory.h"
#include "support/chat_server/chat_server.h"
#include "support/directory/directory.h"
#include "support/filled_keys.h"
#include "support/gateway/loopback_gateway.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"
#include "support/run_loop.h"
#include "support/task_names.h"
#include "support/transport/fixture.h"
#include "transport/transport.h"

namespace tolvenmark::mixnet::sdk {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using namespace std::chrono_literals;
using test::directory::DirectoryDouble;
using test::directory::EpochState;
using test::directory::ListedNode;
using test::directory::Role;
using test::gateway::MixGateway;
using tolvenmark::testing::seed;
using tolvenmark::testing::mixnode::MixRouter;
using tolvenmark::testing::mixnode::SphinxMixNode;

// Builds a mix network inside the test process and drives whole client sessions through it. The
// fixture's constructor creates the nodes, publishes them in the directory double and points the
// network details at that directory; each test then builds its clients from those details.
// Operations run one at a time to completion on a single loop, and background work such as the
// responder advances only while one of them is running. The helper below derives a node's identity
// from one byte, which makes it repeatable and different for each node.
std::array<std::uint8_t, 32> identity_bytes(std::uint8_t v) {
  auto key = packets::ed25519::PrivateKey(seed(v)).public_key();
  std::array<std::uint8_t, 32> out{};
  std::copy_n(key.to_bytes().begin(), 32, out.begin());
  return out;
}

using tolvenmark::testing::kTasksWithoutCover;
using tolvenmark::testing::spawned;

std::string text(const common::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The order of the members matters: the gateway and the mix nodes are built on the router, so it
// is declared before them and destroyed after them.
class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() : router_(5ms), gateway_(router_, test::gateway::loopback_gateway_options()) {
    std::vector<ListedNode> nodes;
    // The counter gives each node its id, its layer, its identity seed and its port: node 2 sits
    // on layer 2 with seed 0x72 and port 2002.
    for (std::uint8_t i = 1; i <= 3; ++i) {
      auto node = test::gateway::loopback_mix_node(router_, i);
      ListedNode listed;
      listed.node_id = i;
      listed.identity = identity_bytes(0x70 + i);
      std::copy_n(node->public_key().begin(), 32, listed.sphinx_key.begin());
      listed.mix_port = static_cast<std::uint16_t>(2000 + i);
      listed.role = Role::kMixnode;
      listed.layer = i;
      nodes.push_back(listed);
      // Moved only after the key has been copied out of it. The vector keeps the nodes alive for
      // the whole test.
      mixes_.push_back(std::move(node));
    }
    ListedNode gw;
    gw.node_id = 4;
    gw.identity = gateway_.identity_public_key();
    std::copy_n(gateway_.sphinx_public_key().begin(), 32, gw.sphinx_key.begin());
    gw.mix_port = 1790;
    gw.role = Role::kEntryGateway;
    // Read from the running gateway, so the directory lists the port it really has.
    gw.ws_port = gateway_.socket().ws_port();
    nodes.push_back(gw);
    // Published once the list is complete, and before a client can ask for it.
    directory_.publish(nodes, EpochState{});

    details_ = network_defaults::ZelNetworkDetails::new_mainnet();
    // Replaces the built-in validators, with which the build would be refused. Only the second URL
    // leads to the directory double.
    details_.validators = {
        network_defaults::ValidatorDetails::make("http://127.0.0.1:1/", directory_.url())};
    // Cleared so that the details name no directory besides the double.
    details_.fronted_directory_urls.reset();
  }

  // Gives the identity in base58, the form that own_address() is compared in and that the
  // transport stores as its entry gateway.
  std::string gateway_id() const {
    return packets::ed25519::PublicKey::from_bytes(gateway_.identity_public_key())
        ->to_base58_string();
  }

  // Delays of 1 ms keep the runs short. The flag turns the loop cover stream off, which is why the
  // first test expects the task list without cover.
  DebugConfig tuning() const {
    return apply_traffic_overrides(DebugConfig::defaults(), transport::TrafficOverrides{1, 1, 1, true});
  }

  // Each call makes a new ephemeral client and hands over its ownership, because connect_to_mixnet
  // consumes it.
  std::unique_ptr<DisconnectedMixnetClient> disconnected() {
    auto built = MixnetClientBuilder::new_ephemeral()
                     .network_details(details_)
                     .debug_config(tuning())
                     .build();
    EXPECT_TRUE(built);
    return std::move(*built);
  }

  // Runs the loop on this thread until `op` is done; real time only bounds a
  // hung test.
  template <typename T>
  T run(asio::awaitable<T> op) {
    return tolvenmark::testing::run_until_done(io_, std::move(op), 60s);
  }

  // The first message whose content is `want`, skipping others.
  static asio::awaitable<ReconstructedMessage> wait_for(MixnetClient& client, std::string want) {
    // Returns at the first match and discards the rest of that batch, so a test that needs two
    // messages from one batch cannot fetch them with two calls.
    for (;;) {
      auto batch = co_await client.wait_for_messages();
      // The end of the stream leaves no message to return, so it becomes an exception.
      if (!batch)
        throw std::runtime_error("stream ended");
      for (auto& m : *batch)
        if (text(m.message) == want)
          co_return std::move(m);
    }
  }

  // A second client answering every anonymous message with the chat
  // server's replies, through the sender's SURBs.
  static asio::awaitable<void> respond(MixnetClient& client, tolvenmark::testing::ChatServer& server) {
    for (;;) {
      auto batch = co_await client.wait_for_messages();
      // An ended stream or a failed send ends the responder quietly, so disconnecting its client
      // is enough to stop it.
      if (!batch)
        co_return;
      for (auto& m : *batch) {
        // Without a tag there is no way back to the sender, so such a message gets no answer.
        if (!m.sender_tag)
          continue;
        // One request can produce several batches with several replies each. Every reply is sent
        // as a message of its own, and each send is awaited before the next, which keeps their
        // order.
        for (auto& d : server.handle(m.message))
          for (auto& reply : d.batch) {
            InputMessage answer = client_core::InputMessage::Reply{
                *m.sender_tag, reply, task::TransmissionLane::General(), std::nullopt};
            auto sent = co_await client.send(std::move(answer));
            if (!sent)
              co_return;
          }
      }
    }
  }

  // One loop for the whole program, as in the application.
  static asio::io_context& shared_loop() {
    // Never deleted, so the loop outlives each fixture, and handlers left behind by one test still
    // refer to a live object.
    static auto* loop = new asio::io_context;
    return *loop;
  }

  asio::io_context& io_ = shared_loop();
  MixRouter router_;
  MixGateway gateway_;
  std::vector<std::shared_ptr<SphinxMixNode>> mixes_;
  DirectoryDouble directory_;
  network_defaults::ZelNetworkDetails details_;
};

TEST_F(EndToEndTest, ConnectSendWithSurbsReceiveTheReplyAndDisconnect) {
  // Installed before the connect, because both the task names and the debug line are read from
  // what is logged during it.
  log::CapturedLines lines;
  auto connected = run(DisconnectedMixnetClient::connect_to_mixnet(disconnected()));
  ASSERT_TRUE(connected) << connected.error().message();
  std::unique_ptr<MixnetClient> client = std::move(*connected);
  EXPECT_EQ(spawned(lines), kTasksWithoutCover);
  EXPECT_EQ(client->own_address().gateway().to_base58_string(), gateway_id());
  EXPECT_TRUE(lines.contains(log::Level::kDebug,
                             "[sdk] SDK: Passing zel_api_urls to BaseClientBuilder (has 0 "
                             "zel_api_urls)"));

  auto sent = run(client->send_message(client->own_address(), common::Bytes{'h', 'i'},
                                       ReplyOption::surbs(30)));
  ASSERT_TRUE(sent) << sent.error().message();
  ReconstructedMessage request = run(wait_for(*client, "hi"));
  ASSERT_TRUE(request.sender_tag) << "sent anonymously";

  InputMessage answer = client_core::InputMessage::Reply{
      *request.sender_tag, common::Bytes{'o', 'k'}, task::TransmissionLane::General(), std::nullopt};
  auto replied = run(client->send(std::move(answer)));
  ASSERT_TRUE(replied) << replied.error().message();
  ReconstructedMessage reply = run(wait_for(*client, "ok"));
  // An answer sent through a SURB carries no tag, so it cannot be answered the same way.
  EXPECT_FALSE(reply.sender_tag);
  // Delivery alone would not show that a packet was refused on the way.
  EXPECT_TRUE(router_.refusals().empty()) << ::testing::PrintToString(router_.refusals());

  // Copied first, because disconnect takes the client away. The copy still sees the cancellation
  // and the number of tasks left.
  const task::ShutdownTracker tracker = client->shutdown_tracker();
  run(MixnetClient::disconnect(std::move(client)));
  EXPECT_TRUE(tracker.clone_shutdown_token().is_cancelled());
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

TEST_F(EndToEndTest, TheProductionTransportPingsAServerAndDropsItsClient) {
  tolvenmark::testing::ChatServer server;
  auto responder = run(DisconnectedMixnetClient::connect_to_mixnet(disconnected()));
  ASSERT_TRUE(responder) << responder.error().message();
  const std::string server_address = (*responder)->own_address().to_string();
  // The responder borrows the client and the server, so both have to stay alive while it runs. The
  // empty handler discards an exception that ends it.
  asio::co_spawn(io_, respond(**responder, server), [](std::exception_ptr) {});

  transport::TransportOptions options;
  TransportFactoryOptions factory;
  factory.network_details = details_;
  factory.base_debug_config = tuning();
  options.factory = make_transport_factory(factory);
  options.http = std::make_shared<transport::testing::MemoryHttp>(runtime::Clock::system());
  transport::Transport t(std::move(options));
  // The traffic values and the gateway are stored before ensure_connected, so they are in place
  // when the transport builds its client.
  t.store_perf(transport::MixPerf{1, 1, 1, false});
  run(t.store_entry_gateway(gateway_id()));

  auto up = run(t.ensure_connected());
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(t.connected());
  transport::Json ping = {{"v", 1}, {"kind", "ping"}, {"id", "e2e-ping"}};
  auto pong = run(t.round_trip(server_address, ping, 30'000, 8));
  ASSERT_TRUE(pong) << pong.error();
  // The same id ties the answer to this ping.
  EXPECT_EQ(pong->at("id"), "e2e-ping");

  run(t.drop_client());
  EXPECT_FALSE(t.connected());
  // The transport's client is gone by now, so this tracker covers the responder's tasks alone.
  const task::ShutdownTracker tracker = (*responder)->shutdown_tracker();
  run(MixnetClient::disconnect(std::move(*responder)));
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::sdk
