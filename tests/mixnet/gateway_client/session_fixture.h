// A gateway client against the loopback gateway, for the tests of
// authentication, claims, sending and reconnection. The client's key is fixed
// so the gateway can check requests and seal frames with its own code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/test_support.h"
#include "mixnet/sphinx/packet.h"
#include "support/bandwidth/recording_provider.h"
#include "support/filler_packet.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"

namespace tolvenmark::mixnet::gateway_client::testing {

using namespace std::chrono_literals;
using test::gateway::GatewayDouble;
using test::gateway::GatewayProtocol;

using tolvenmark::testing::filler_packet;

class SessionTest : public RoutedLoopTest {
 protected:
  SessionTest() : protocol_(seed(3)) {
    protocol_.attach(gw_);
    protocol_.set_shared_key(fixed_key());
    script_ = std::make_shared<test_support::bandwidth::RecordingTicketProvider::Script>();
  }

  GatewayClientConfig config() {
    GatewayClientConfig cfg = GatewayClientConfig::new_default();
    cfg.clock = &clock_;
    return cfg;
  }

  packets::ed25519::PublicKey gateway_identity() const {
    return *packets::ed25519::PublicKey::from_bytes(protocol_.identity_public_key());
  }

  GatewayClient make_client(bool with_key = true,
                            std::optional<GatewayClientConfig> cfg = std::nullopt,
                            std::optional<statistics::ClientStatsSender> stats = std::nullopt) {
    SharedKey key;
    if (with_key)
      key = std::make_shared<const gateway_requests::SharedSymmetricKey>(
          *gateway_requests::SharedSymmetricKey::try_from_bytes(fixed_key()));
    return GatewayClient::create(
        io_.get_executor(), cfg ? std::move(*cfg) : config(),
        GatewayConfig{GatewayListeners{gw_.ws_url(), std::nullopt}, gateway_identity()}, identity(),
        key, PacketRouter(*ack_tx_, *msg_tx_, token_),
        std::make_unique<test_support::bandwidth::RecordingTicketProvider>(script_),
        stats ? std::move(*stats) : statistics::ClientStatsSender(token_), nullptr, token_);
  }

  // The gateway's answers for a client that authenticates at version 6 and
  // is granted `remaining` bytes.
  void answer_authentication(std::int64_t remaining = 1'000'000'000) {
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
    protocol_.answer("authenticateV2", {GatewayProtocol::authenticate_answer(6, true, remaining)});
  }

  // Connected, authenticated through the gateway, and listening.
  GatewayClient listening_client(std::optional<GatewayClientConfig> cfg = std::nullopt) {
    answer_authentication();
    auto client = make_client(true, std::move(cfg));
    auto key = run(client.perform_initial_authentication());
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
    EXPECT_TRUE(client.start_listening_for_mixnet_messages().has_value());
    session_ = gw_.latest_session();
    return client;
  }

  std::size_t count_requests(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& r : protocol_.requests())
      n += r.find("\"type\":\"" + type + "\"") != std::string::npos;
    return n;
  }

  std::vector<test::gateway::Frame> binary_frames() const {
    std::vector<test::gateway::Frame> out;
    for (auto& f : gw_.received())
      if (!f.text)
        out.push_back(f);
    return out;
  }

  // The kind byte and the opened payload of a frame the client sent.
  static std::pair<std::uint8_t, common::Bytes> open_frame(const test::gateway::Frame& f) {
    const common::Bytes bytes(f.payload.begin(), f.payload.end());
    std::array<std::uint8_t, 12> nonce{};
    std::copy(bytes.begin() + 2, bytes.begin() + 14, nonce.begin());
    auto plain = crypto::aes256_gcm_siv::open(fixed_key(), nonce,
                                              common::ByteSpan(bytes).subspan(14));
    return {bytes[0], plain ? *plain : common::Bytes{}};
  }

  // The gateway's thread calls the protocol: it stops first.
  GatewayProtocol protocol_;
  GatewayDouble gw_;
  std::optional<test::gateway::Session> session_;
  std::shared_ptr<test_support::bandwidth::RecordingTicketProvider::Script> script_;
};

}  // namespace tolvenmark::mixnet::gateway_client::testing
