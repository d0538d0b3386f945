// Adapters from the transport's client interfaces to the facade.
#include "mixnet/sdk/transport_factory/transport_factory.h"

#include <algorithm>
#include <chrono>

namespace tolvenmark::mixnet::sdk {
namespace {

namespace asio = boost::asio;
using transport::MixnetError;

// A setting is whole milliseconds of any size; beyond a day a mean delay
// means nothing, and far beyond it the nanosecond count would overflow.
constexpr std::uint64_t kLongestDelayMs = 24ull * 60 * 60 * 1000;

// Keeps the value between 1 ms and one day: 0 becomes 1, 250 stays 250, and 100000000 becomes
// 86400000.
Duration delay_ms(std::uint64_t v) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(v, 1, kLongestDelayMs));
}

// Only the text crosses over. The error's kind is lost, so callers on the transport side cannot
// branch on it.
MixnetError to_transport(const Error& e) {
  return MixnetError{e.message()};
}

// Owns its sender outright, so it may outlive the SdkClient it was split from; its sends fail once
// the core has been stopped.
class SdkSender final : public transport::MixnetClientSender {
 public:
  explicit SdkSender(sdk::MixnetClientSender sender) : sender_(std::move(sender)) {}

  asio::awaitable<std::expected<void, MixnetError>> send_message(
      const packets::Recipient& recipient,
      common::Bytes message,
      std::uint32_t surbs) override {
    // Always asks for reply SURBs, so a message sent through the adapter goes out as anonymous,
    // even with a count of 0.
    auto sent = co_await sender_.send_message(recipient, std::move(message), ReplyOption::surbs(surbs));
    if (!sent)
      co_return std::unexpected(to_transport(sent.error()));
    co_return std::expected<void, MixnetError>{};
  }

 private:
  sdk::MixnetClientSender sender_;
};

// client_ is null after disconnect, and the methods that use it must check for that. They then
// answer with a failure, a null sender or no batch.
class SdkClient final : public transport::MixnetClient {
 public:
  explicit SdkClient(std::unique_ptr<sdk::MixnetClient> client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<void, MixnetError>> send_message(
      const packets::Recipient& recipient,
      common::Bytes message,
      std::uint32_t surbs) override {
    if (!client_)
      co_return std::unexpected(to_transport(Error::message_sending_failure()));
    auto sent = co_await client_->send_message(recipient, std::move(message), ReplyOption::surbs(surbs));
    if (!sent)
      co_return std::unexpected(to_transport(sent.error()));
    co_return std::expected<void, MixnetError>{};
  }

  const packets::Recipient& own_address() const override { return own_; }

  std::unique_ptr<transport::MixnetClientSender> split_sender() override {
    if (!client_)
      return nullptr;
    return std::make_unique<SdkSender>(client_->split_sender());
  }

  asio::awaitable<std::optional<std::vector<transport::ReconstructedMessage>>> wait_for_messages()
      override {
    if (!client_)
      co_return std::nullopt;
    auto batch = co_await client_->wait_for_messages();
    if (!batch)
      co_return std::nullopt;
    std::vector<transport::ReconstructedMessage> out;
    out.reserve(batch->size());
    // Only the message bytes are passed on, in the same order. An empty batch comes out as an
    // empty list, which is not the same as the none that marks the end.
    for (auto& m : *batch)
      out.push_back(transport::ReconstructedMessage{std::move(m.message)});
    co_return out;
  }

  asio::awaitable<void> disconnect() override {
    // The move empties client_ before the shutdown is waited for. Calls made in the meantime see a
    // disconnected client, and a second disconnect passes null and does nothing.
    co_await sdk::MixnetClient::disconnect(std::move(client_));
  }

 private:
  // Must stay declared before own_, whose initialiser reads through it; it also has to be non-null
  // at construction.
  std::unique_ptr<sdk::MixnetClient> client_;
  // Kept past disconnect, which gives the client away.
  packets::Recipient own_ = client_->own_address();
};

class SdkDisconnected final : public transport::DisconnectedMixnetClient {
 public:
  explicit SdkDisconnected(std::unique_ptr<sdk::DisconnectedMixnetClient> client)
      : client_(std::move(client)) {}

  asio::awaitable<std::expected<std::unique_ptr<transport::MixnetClient>, MixnetError>>
  connect_to_mixnet() override {
    if (!client_)
      co_return std::unexpected(to_transport(Error::of(Error::Kind::ClientNotConnected)));
    // The client is given away whether or not the connect succeeds, so a second call gets
    // ClientNotConnected, and a retry needs a new build from the factory.
    auto connected = co_await sdk::DisconnectedMixnetClient::connect_to_mixnet(std::move(client_));
    if (!connected)
      co_return std::unexpected(to_transport(connected.error()));
    co_return std::make_unique<SdkClient>(std::move(*connected));
  }

 private:
  std::unique_ptr<sdk::DisconnectedMixnetClient> client_;
};

class SdkFactory final : public transport::MixnetClientFactory {
 public:
  explicit SdkFactory(TransportFactoryOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<transport::DisconnectedMixnetClient>, MixnetError> build(
      const transport::BuildOptions& options) override {
    // Placeholders name hosts that never resolve: say what is missing rather
    // than fail on the first lookup.
    const auto details =
        options_.network_details.value_or(network_defaults::ZelNetworkDetails::default_details());
    // Applies to details given in the options and to the defaults alike, before any builder is
    // made.
    if (details.is_builtin_placeholder()) {
      network_defaults::note_client_built_from(details);
      return std::unexpected(MixnetError{std::string(network_defaults::kPlaceholderDetails)});
    }
    // A new builder for each call gives every client its own storage and keys, so one factory can
    // build many.
    auto builder = MixnetClientBuilder::new_ephemeral();
    if (options.entry_gateway)
      builder.entry_gateway(*options.entry_gateway);
    // The base settings are copied, so the overrides of one build do not carry over into the next.
    builder.debug_config(apply_traffic_overrides(options_.base_debug_config, options.traffic));
    if (options_.network_details)
      builder.network_details(*options_.network_details);
    builder.seams(options_.seams);
    auto built = std::move(builder).build();
    if (!built)
      return std::unexpected(to_transport(built.error()));
    return std::make_unique<SdkDisconnected>(std::move(*built));
  }

 private:
  TransportFactoryOptions options_;
};

}  // namespace

// All four fields are overwritten, whatever the base held, and the others are left alone. An
// override of 0 does not mean "keep the base": it sets a delay of 1 ms.
DebugConfig apply_traffic_overrides(DebugConfig base, const transport::TrafficOverrides& o) {
  base.traffic.average_packet_delay = delay_ms(o.average_packet_delay_ms);
  base.traffic.message_sending_average_delay = delay_ms(o.message_sending_average_delay_ms);
  base.cover_traffic.loop_cover_average_delay = delay_ms(o.average_loop_cover_traffic_delay_ms);
  base.cover_traffic.disable_loop_cover_stream = o.disable_loop_cover_traffic_stream;
  return base;
}

std::shared_ptr<transport::MixnetClientFactory> make_transport_factory(
    TransportFactoryOptions options) {
  return std::make_shared<SdkFactory>(std::move(options));
}

}  // namespace tolvenmark::mixnet::sdk
