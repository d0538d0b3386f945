// The gateway client against the loopback gateway as a member of a small mix
// network: registration, then a second connection authenticated with the
// kept key; a packet sent through three mix nodes and back to this client,
// whose SURB-ack returns as an acknowledgement.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/test_support.h"
#include "mixnet/sphinx/zel_packet.h"
#include "support/bandwidth/recording_provider.h"
#include "support/gateway/loopback_gateway.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"

namespace tolvenmark::mixnet::gateway_client::testing {
namespace {

using namespace std::chrono_literals;
using test::gateway::MixGateway;
using tolvenmark::testing::mixnode::MixRouter;
using tolvenmark::testing::mixnode::SphinxMixNode;
using tolvenmark::testing::mixnode::TestRng;

// Clients, the gateway and three mix nodes all run in one process and pass packets through one
// router, so a packet a client sends can come back to the same client. A test calls make_client,
// authenticates it, starts listening, and then polls the message and ack channels with drive.
// message_bytes nests a complete return packet inside the outgoing one, which is how one send
// yields two arrivals. The router's refusals collect whatever a node or the gateway would not
// accept, and several tests end by checking that list.
class MixGatewayTest : public RoutedLoopTest {
 protected:
  MixGatewayTest() : router_(10ms), gateway_(router_, test::gateway::loopback_gateway_options()) {
    for (std::uint8_t i = 1; i <= 3; ++i) {
      mixes_.push_back(test::gateway::loopback_mix_node(router_, i));
    }
    script_ = std::make_shared<test_support::bandwidth::RecordingTicketProvider::Script>();
  }

  // A null key makes the client register; a key kept from an earlier registration makes it
  // authenticate with that one. The default `who` matches the one in destination(), so packets
  // built here lead back to this client. Clients of one test share the channels, the token and the
  // ticket script.
  GatewayClient make_client(SharedKey key, std::uint8_t who = 5) {
    GatewayClientConfig cfg = GatewayClientConfig::new_default();
    cfg.clock = &clock_;
    return GatewayClient::create(
        io_.get_executor(), std::move(cfg),
        GatewayConfig{GatewayListeners{gateway_.socket().ws_url(), std::nullopt},
                      *packets::ed25519::PublicKey::from_bytes(gateway_.identity_public_key())},
        identity(who), key, PacketRouter(*ack_tx_, *msg_tx_, token_),
        std::make_unique<test_support::bandwidth::RecordingTicketProvider>(script_),
        statistics::ClientStatsSender(token_), nullptr, token_);
  }

  // The route through the three mix nodes to the gateway.
  std::vector<sphinx::Node> route() const {
    std::vector<sphinx::Node> r;
    for (const auto& m : mixes_)
      r.push_back(m->route_node());
    // The gateway goes last because it is the final hop, the one that hands the packet to the
    // client.
    r.push_back(gateway_.route_node());
    return r;
  }

  // The address is the client's public identity key, the same bytes the tests use to ask the
  // gateway what it holds for that client.
  sphinx::Destination destination(std::uint8_t who = 5) const {
    sphinx::Destination d;
    const auto key = identity(who)->public_key().to_bytes();
    std::copy(key.begin(), key.end(), d.address.bytes.begin());
    return d;
  }

  common::Bytes build(std::size_t payload_size, common::ByteSpan message) {
    // One delay per hop: three mix nodes and the gateway make four. A change to the length of
    // route() needs the same change here.
    const std::vector<sphinx::Delay> delays(4, sphinx::Delay::new_from_millis(1));
    const auto r = route();
    auto packet = sphinx::ZelPacket::sphinx_build(true, payload_size, message, r, destination(),
                                                  delays, rng_);
    EXPECT_TRUE(packet.has_value());
    return *packet->to_bytes();
  }

  // A regular packet for this client: a SURB-ack leading back to it, then
  // `body` (1643 bytes).
  common::Bytes message_bytes(const common::Bytes& body) {
    // These 21 bytes are what the client must receive as its acknowledgement, so the ack test
    // compares against the same value.
    const common::Bytes ack_id(21, 0xAC);
    const common::Bytes ack = build(38, ack_id);
    // The first hop of the ack goes in front of the ack packet as a 19-byte field: 7 bytes copied
    // from the node's address, then 12 that stay zero.
    common::Bytes plaintext(19, 0);
    const auto first = mixes_[0]->address();
    std::copy_n(first.bytes.begin(), 7, plaintext.begin());
    plaintext.insert(plaintext.end(), ack.begin(), ack.end());
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    // The payload size has to cover the whole plaintext. With a 19-byte address and a 1643-byte
    // body, 403 of the 2065 bytes are left for the ack packet and what the format itself adds.
    return build(2065, plaintext);
  }

  packets::MixPacket message_packet(const common::Bytes& body) {
    auto bytes = message_bytes(body);
    // The hop named here must be the first node of route(), since the outermost layer can be
    // opened by that node alone.
    return packets::MixPacket(packets::ZelNodeRoutingAddress::ipv4({127, 0, 0, 1}, 2001),
                              sphinx::ZelPacket(*sphinx::SphinxPacket::from_bytes(bytes)),
                              packets::PacketType::Mix, packets::SphinxKeyRotation::Even);
  }

  // Empties the channel without waiting and flattens the batches, so callers count packets however
  // they were grouped. An empty channel gives an empty vector.
  std::vector<common::Bytes> take(runtime::Receiver<PacketBatch>& rx) {
    std::vector<common::Bytes> out;
    while (auto batch = rx.try_recv())
      for (auto& p : *batch)
        out.push_back(std::move(p));
    return out;
  }

  TestRng rng_{11};
  // The nodes and the gateway are built on the router, so it is declared before them; members are
  // destroyed in reverse order, which keeps it alive until they are gone.
  MixRouter router_;
  std::vector<std::shared_ptr<SphinxMixNode>> mixes_;
  MixGateway gateway_;
  std::shared_ptr<test_support::bandwidth::RecordingTicketProvider::Script> script_;
};

TEST_F(MixGatewayTest, RegistersThenAuthenticatesWithTheKeptKeyOnly) {
  auto first = make_client(nullptr);
  auto key = run(first.perform_initial_authentication());
  ASSERT_TRUE(key.has_value()) << key.error().message();

  // A later connection with the kept key is let in; another key is not.
  auto second = make_client(*key);
  auto again = run(second.perform_initial_authentication());
  EXPECT_TRUE(again.has_value()) << again.error().message();

  std::array<std::uint8_t, 32> other{};
  // A key of the right length that the gateway never agreed with anyone, so it parses and fails
  // only at authentication.
  other.fill(9);
  auto stranger = make_client(std::make_shared<const gateway_requests::SharedSymmetricKey>(
      *gateway_requests::SharedSymmetricKey::try_from_bytes(other)));
  EXPECT_FALSE(run(stranger.perform_initial_authentication()).has_value());
  // Exactly one entry also shows that the two earlier connections were accepted without a refusal.
  EXPECT_EQ(router_.refusals(), std::vector<std::string>{"gateway: authentication failed its checks"});
}

TEST_F(MixGatewayTest, PacketTravelsTheMixNodesAndItsAckComesBack) {
  auto client = make_client(nullptr);
  ASSERT_TRUE(run(client.perform_initial_authentication()).has_value());
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());

  const common::Bytes body(1643, 0x5A);
  ASSERT_TRUE(run(client.send_mix_packet(message_packet(body))).has_value());

  std::vector<common::Bytes> messages, acks;
  // The message and its ack may arrive in different polls and in either order, so the vectors live
  // outside the lambda and grow until both have something.
  ASSERT_TRUE(drive([&] {
    for (auto& m : take(*msg_rx_))
      messages.push_back(std::move(m));
    for (auto& a : take(*ack_rx_))
      acks.push_back(std::move(a));
    return !messages.empty() && !acks.empty();
  }));
  EXPECT_EQ(messages, std::vector<common::Bytes>{body});
  EXPECT_EQ(acks, std::vector<common::Bytes>{common::Bytes(21, 0xAC)});
  // The count covers the packet the client sent; the ack's own trip through the nodes does not add
  // to it.
  EXPECT_EQ(gateway_.forwarded(), 1u);
  EXPECT_TRUE(router_.refusals().empty());
}

TEST_F(MixGatewayTest, HoldsPacketsForAnAwayClientUntilItAuthenticates) {
  SharedKey key;
  {
    auto first = make_client(nullptr);
    key = *run(first.perform_initial_authentication());
  }
  // Gives the gateway time to notice that the first connection closed with its client at the end
  // of the block.
  spin(50ms);
  // The registration connection is gone: a packet for the client waits.
  router_.send(mixes_[0]->address(), message_bytes(common::Bytes(1643, 1)));
  // Two packets wait: the message, and the ack that left on its return trip and ended at the same
  // absent client.
  ASSERT_TRUE(drive([&] { return gateway_.held(identity()->public_key().to_bytes()) == 2; }));

  auto back = make_client(key);
  ASSERT_TRUE(run(back.perform_initial_authentication()).has_value());
  ASSERT_TRUE(back.start_listening_for_mixnet_messages().has_value());
  std::size_t got = 0;
  ASSERT_TRUE(drive([&] {
    // Both channels are summed across polls, because take removes what it returns and the two
    // packets need not come together.
    got += take(*msg_rx_).size() + take(*ack_rx_).size();
    return got == 2;
  }));
  EXPECT_EQ(gateway_.held(identity()->public_key().to_bytes()), 0u);
}

TEST_F(MixGatewayTest, AClientWithoutBandwidthIsToldSoAndNothingIsForwarded) {
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kInfo);
  auto client = make_client(nullptr);
  ASSERT_TRUE(run(client.perform_initial_authentication()).has_value());
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  ASSERT_TRUE(run(client.send_mix_packet(message_packet(common::Bytes(1643, 3)))).has_value());
  // The first packet must be through before the bandwidth is set to zero, or it could be refused
  // as well and the count would never reach one.
  ASSERT_TRUE(drive([&] { return gateway_.forwarded() == 1; }));

  gateway_.set_bandwidth(identity()->public_key().to_bytes(), 0);
  ASSERT_TRUE(run(client.send_mix_packet(message_packet(common::Bytes(1643, 4)))).has_value());
  auto told = [&] {
    for (const auto& l : lines.lines())
      if (l.level == common::log::Level::kWarn &&
          l.text.find("run out of bandwidth") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(drive(told));
  // By the time the warning arrives the gateway has dealt with the second packet, so a count still
  // at one means it was dropped and not merely late.
  EXPECT_EQ(gateway_.forwarded(), 1u);
}

TEST_F(MixGatewayTest, ForgetMeIsAcknowledgedAndForgetsTheClient) {
  // `forgotten` is true just for the first flag of ForgetMe; the second flag and RememberMe are
  // acknowledged but leave the client's record in place.
  struct Case {
    gateway_requests::ClientRequest request;
    const char* logged;
    bool forgotten;
  } cases[] = {
      {gateway_requests::ClientRequest::ForgetMe{true, false}, "received forget me acknowledgement",
       true},
      {gateway_requests::ClientRequest::ForgetMe{false, true}, "received forget me acknowledgement",
       false},
      {gateway_requests::ClientRequest::RememberMe{}, "received remember me acknowledgement", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new capture for each case, since the first two expect the same text and an old line would
    // satisfy the second at once.
    common::log::CapturedLines lines;
    common::log::init(common::log::Level::kInfo);
    auto client = make_client(nullptr);
    ASSERT_TRUE(run(client.perform_initial_authentication()).has_value());
    ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
    ASSERT_TRUE(run(client.send_client_request(c.request)).has_value());
    ASSERT_TRUE(drive([&] { return lines.contains(common::log::Level::kInfo, std::string("[gateway_client] ") + c.logged); }));
    // An empty optional means the gateway has no record of the client, which differs from a record
    // with zero bandwidth.
    EXPECT_EQ(gateway_.bandwidth(identity()->public_key().to_bytes()).has_value(), !c.forgotten);
  }
  EXPECT_TRUE(router_.refusals().empty());
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client::testing
