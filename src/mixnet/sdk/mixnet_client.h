// The client facade: build a client with fresh in-memory storage, connect it
// (register with an entry gateway, start the client core), then send,
// receive and disconnect.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "mixnet/client_core/base_client/base_client.h"
#include "mixnet/client_core/base_client/ephemeral.h"
#include "mixnet/client_core/base_client/remote_gateway.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/client_core/init/candidates.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sdk/config.h"
#include "mixnet/sdk/error.h"
#include "mixnet/sdk/received_batches.h"
#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::sdk {

using ClientInput = client_core::ClientInput<client_core::base_client::GatewayClientLink>;
using client_core::InputMessage;
using packets::ReconstructedMessage;

// How the other side may answer: n reply SURBs (the sender stays anonymous)
// or the own address revealed.
struct ReplyOption {
  struct SurbCount {
    std::uint32_t n = 0;
  };
  struct OwnAddress {};
  std::variant<SurbCount, OwnAddress> value;

  static ReplyOption surbs(std::uint32_t n) { return ReplyOption{SurbCount{n}}; }
  static ReplyOption own_address() { return ReplyOption{OwnAddress{}}; }
};

class MixnetMessageSender {
 public:
  virtual ~MixnetMessageSender() = default;
  // Completes once the core's message channel took the message.
  virtual boost::asio::awaitable<std::expected<void, Error>> send(InputMessage message) = 0;
  boost::asio::awaitable<std::expected<void, Error>> send_message(packets::Recipient address,
                                                                  common::Bytes message,
                                                                  ReplyOption reply);

 protected:
  virtual std::optional<packets::PacketType> packet_type() const = 0;
};

// A copy of the input handle: sends, alongside the client, until its core
// has stopped.
class MixnetClientSender final : public MixnetMessageSender {
 public:
  MixnetClientSender(ClientInput input,
                     std::optional<packets::PacketType> packet_type,
                     task::ShutdownToken token)
      : input_(std::move(input)), packet_type_(packet_type), token_(std::move(token)) {}

  boost::asio::awaitable<std::expected<void, Error>> send(InputMessage message) override;

 protected:
  std::optional<packets::PacketType> packet_type() const override { return packet_type_; }

 private:
  ClientInput input_;
  std::optional<packets::PacketType> packet_type_;
  task::ShutdownToken token_;
};

class MixnetClient final : public MixnetMessageSender {
 public:
  MixnetClient(client_core::base_client::BaseClient core,
               ClientInput input,
               client_core::ClientOutput output,
               client_core::ReconstructedMessagesReceiver receiver,
               runtime::Clock& clock);
  MixnetClient(const MixnetClient&) = delete;
  MixnetClient& operator=(const MixnetClient&) = delete;
  // Without disconnect: cancels the core's root token (without waiting), so
  // its tasks, its cover stream and its gateway socket end with it.
  ~MixnetClient() override;

  const packets::Recipient& own_address() const { return own_address_; }
  const std::shared_ptr<const packets::ed25519::KeyPair>& identity_keys() const {
    return identity_keys_;
  }
  const client_core::base_client::ClientState& client_state() const { return client_state_; }
  const task::ShutdownTracker& shutdown_tracker() const { return shutdown_tracker_; }

  boost::asio::awaitable<std::expected<void, Error>> send(InputMessage message) override;
  MixnetClientSender split_sender() const;

  // The next batch (an empty list is a batch); none once the core's delivery
  // side has gone, at once on every later call.
  boost::asio::awaitable<std::optional<std::vector<ReconstructedMessage>>> wait_for_messages();

  // Forget-me or remember-me (with its 2 s wait) when asked for, then the
  // core's shutdown, waited for at most 10 s.
  static boost::asio::awaitable<void> disconnect(std::unique_ptr<MixnetClient> client);

 protected:
  std::optional<packets::PacketType> packet_type() const override { return packet_type_; }

 private:
  boost::asio::awaitable<void> disconnect_inner();

  packets::Recipient own_address_;
  std::shared_ptr<const packets::ed25519::KeyPair> identity_keys_;
  ClientInput client_input_;
  client_core::ClientOutput client_output_;
  client_core::base_client::ClientState client_state_;
  std::shared_ptr<ReceivedBatches> reconstructed_receiver_;
  statistics::ClientStatsSender stats_sender_;
  task::ShutdownTracker shutdown_tracker_;
  std::optional<packets::PacketType> packet_type_;
  ForgetMe forget_me_;
  RememberMe remember_me_;
  runtime::Clock* clock_;
  bool disconnected_ = false;
};

// Test seams of the connect: the clock, the gateway client's base settings
// (resolver, trust anchors) for both gateway connections.
struct ConnectSeams {
  runtime::Clock* clock = &runtime::Clock::system();
  gateway_client::GatewayClientConfig gateway_client_config =
      gateway_client::GatewayClientConfig::new_default();
};

class DisconnectedMixnetClient {
 public:
  DisconnectedMixnetClient(Config config,
                           client_core::base_client::Ephemeral storage,
                           ForgetMe forget_me,
                           RememberMe remember_me,
                           bool must_use_tls,
                           bool no_hostname,
                           bool wait_for_gateway,
                           bool wait_for_network,
                           ConnectSeams seams);

  // Consumes the client whatever the outcome.
  static boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, Error>>
  connect_to_mixnet(std::unique_ptr<DisconnectedMixnetClient> client);

  // The entry-capable gateways of the configured directory.
  boost::asio::awaitable<std::expected<std::vector<packets::RoutingNode>, Error>>
  available_gateways() const;

  const Config& config() const { return config_; }

 private:
  boost::asio::awaitable<std::expected<void, Error>> setup_client_keys();
  boost::asio::awaitable<std::expected<void, Error>> setup_gateway();
  boost::asio::awaitable<std::expected<client_core::init::GatewaySetup, Error>> new_gateway_setup()
      const;
  boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, Error>>
  connect_to_mixnet_common(client_core::base_client::Config core_config);

  Config config_;
  client_core::base_client::Ephemeral storage_;
  ForgetMe forget_me_;
  RememberMe remember_me_;
  bool must_use_tls_;
  bool no_hostname_;
  bool wait_for_gateway_;
  bool wait_for_network_;
  ConnectSeams seams_;
};

class MixnetClientBuilder {
 public:
  // Default tuning, the default network, fresh in-memory storage with new
  // keys, no chosen gateway, credentials mode off.
  static MixnetClientBuilder new_ephemeral();

  MixnetClientBuilder& entry_gateway(std::string identity) {
    config_.user_chosen_gateway = std::move(identity);
    return *this;
  }
  MixnetClientBuilder& debug_config(DebugConfig debug) {
    config_.debug_config = std::move(debug);
    return *this;
  }
  MixnetClientBuilder& network_details(network_defaults::ZelNetworkDetails details) {
    config_.network_details = std::move(details);
    return *this;
  }
  MixnetClientBuilder& seams(ConnectSeams seams) {
    seams_ = std::move(seams);
    return *this;
  }

  const Config& config() const { return config_; }

  // Consumes the builder's storage. Does no I/O; with credentials mode off it
  // cannot fail.
  std::expected<std::unique_ptr<DisconnectedMixnetClient>, Error> build();

 private:
  MixnetClientBuilder() = default;

  Config config_;
  std::optional<client_core::base_client::Ephemeral> storage_;
  ForgetMe forget_me_;
  RememberMe remember_me_;
  bool must_use_tls_ = false;
  bool no_hostname_ = false;
  bool wait_for_gateway_ = false;
  bool wait_for_network_ = false;
  ConnectSeams seams_;
};

}  // namespace tolvenmark::mixnet::sdk
