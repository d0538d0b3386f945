// The mix traffic controller: the one task of a client that writes to the
// entry gateway. It serves packet batches (from the out-queue and the cover
// stream) and client requests (from the facade) one at a time, and ends the
// client after 20 failed batches in a row.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/client_core/gateway_transceiver.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core {

using BatchMixMessageSender = runtime::Sender<std::vector<packets::MixPacket>>;

inline constexpr std::size_t kMixPacketInputCapacity = 32;    // batches, not packets
inline constexpr std::size_t kClientRequestInputCapacity = 8;
inline constexpr std::size_t kMaxConsecutiveGatewayFailures = 20;

template <GatewayLink L>
class MixTrafficController {
 public:
  using ClientRequest = typename L::ClientRequest;
  using ClientRequestSender = runtime::Sender<ClientRequest>;

  // The token is the client's own, not a child: cancelling it stops every task.
  MixTrafficController(std::unique_ptr<GatewayTransceiver<L>> transceiver,
                       task::ShutdownToken shutdown,
                       EventSender event_tx)
      : MixTrafficController(
            std::make_unique<BoxedGatewayTransceiver<L>>(std::move(transceiver)),
            runtime::bounded_channel<std::vector<packets::MixPacket>>(kMixPacketInputCapacity),
            runtime::bounded_channel<ClientRequest>(kClientRequestInputCapacity),
            std::move(shutdown),
            std::move(event_tx)) {}

  MixTrafficController(MixTrafficController&&) noexcept = default;

  BatchMixMessageSender mix_tx() const { return mix_tx_; }
  ClientRequestSender client_tx() const { return client_tx_; }

  // The task body; consumes the controller.
  static boost::asio::awaitable<void> run(MixTrafficController self) {
    namespace log = common::log;
    log::debug("[client_core] Started MixTrafficController with graceful shutdown support");
    bool mix_open = true;
    bool requests_open = true;
    for (;;) {
      auto ready = co_await runtime::select_biased(
          self.shutdown_.cancelled_event(),
          runtime::when(mix_open, self.mix_rx_.recv_event()),
          runtime::when(requests_open, self.client_rx_.recv_event()));
      if (ready.index() == 0) {
        log::trace("[client_core] MixTrafficController: Received shutdown");
        break;
      }
      if (ready.index() == 1) {
        auto& batch = std::get<1>(ready);
        if (!batch) {
          mix_open = false;
          continue;
        }
        auto sent = co_await self.on_messages(std::move(*batch));
        if (!sent) {
          log::error("[client_core] Failed to send sphinx packet(s) to the gateway: {}",
                     sent.error().message());
          if (self.consecutive_gateway_failure_count_ == kMaxConsecutiveGatewayFailures) {
            log::error(
                "[client_core] Failed to send sphinx packet to the gateway {} times in a row - "
                "assuming the gateway is dead",
                kMaxConsecutiveGatewayFailures);
            self.event_tx_.send(MixnetClientEvent::GatewayDead);
            log::error("[client_core] Signalling shutdown from the MixTrafficController");
            self.shutdown_.cancel();
            break;
          }
        }
        continue;
      }
      auto& request = std::get<2>(ready);
      if (!request) {
        requests_open = false;
        continue;
      }
      co_await self.on_client_request(std::move(*request));
    }
    log::debug("[client_core] MixTrafficController: Exiting");
  }

  std::size_t consecutive_gateway_failure_count() const {
    return consecutive_gateway_failure_count_;
  }

 private:
  using Batches = std::vector<packets::MixPacket>;

  MixTrafficController(std::unique_ptr<GatewayTransceiver<L>> transceiver,
                       std::pair<runtime::Sender<Batches>, runtime::Receiver<Batches>> mix,
                       std::pair<ClientRequestSender, runtime::Receiver<ClientRequest>> requests,
                       task::ShutdownToken shutdown,
                       EventSender event_tx)
      : transceiver_(std::move(transceiver)),
        mix_tx_(std::move(mix.first)),
        mix_rx_(std::move(mix.second)),
        client_tx_(std::move(requests.first)),
        client_rx_(std::move(requests.second)),
        shutdown_(std::move(shutdown)),
        event_tx_(std::move(event_tx)) {}

  // One packet goes alone; any other count, none included, as a batch. A
  // send abandoned at shutdown counts as neither success nor failure.
  boost::asio::awaitable<SendResult> on_messages(Batches packets) {
    std::optional<ErasedGatewayError> failure;
    auto outcome = co_await shutdown_.run_until_cancelled(
        attempt(*transceiver_, std::move(packets), failure));
    if (!outcome) {
      common::log::trace("[client_core] received shutdown while handling messages");
      co_return SendResult{};
    }
    if (failure) {
      ++consecutive_gateway_failure_count_;
      co_return std::unexpected(std::move(*failure));
    }
    common::log::trace(
        "[client_core] We *might* have managed to forward sphinx packet(s) to the gateway!");
    consecutive_gateway_failure_count_ = 0;
    co_return SendResult{};
  }

  // The error goes out through `failure` (the race waits for this to unwind
  // before the caller's frame moves on), so only a flag crosses the race.
  static boost::asio::awaitable<bool> attempt(GatewayTransceiver<L>& transceiver,
                                              Batches packets,
                                              std::optional<ErasedGatewayError>& failure) {
    // GCC 12 mishandles co_await inside a conditional expression.
    SendResult sent;
    if (packets.size() == 1)
      sent = co_await transceiver.send_mix_packet(std::move(packets.front()));
    else
      sent = co_await transceiver.batch_send_mix_packets(std::move(packets));
    if (!sent)
      failure.emplace(std::move(sent.error()));
    co_return sent.has_value();
  }

  // Outcomes are only logged; they never touch the failure count.
  boost::asio::awaitable<void> on_client_request(ClientRequest request) {
    auto outcome =
        co_await shutdown_.run_until_cancelled(transceiver_->send_client_request(std::move(request)));
    if (!outcome) {
      common::log::trace("[client_core] received shutdown while handling client request");
      co_return;
    }
    if (!*outcome)
      common::log::error("[client_core] Failed to send client request: {}",
                         outcome->error().message());
  }

  std::unique_ptr<GatewayTransceiver<L>> transceiver_;
  BatchMixMessageSender mix_tx_;
  runtime::Receiver<Batches> mix_rx_;
  ClientRequestSender client_tx_;
  runtime::Receiver<ClientRequest> client_rx_;
  std::size_t consecutive_gateway_failure_count_ = 0;
  task::ShutdownToken shutdown_;
  EventSender event_tx_;
};

// Builds the controller on the tracker's own token, spawns it as
// "MixTrafficController" and returns its two inputs.
template <GatewayLink L>
std::pair<BatchMixMessageSender, typename MixTrafficController<L>::ClientRequestSender>
start_mix_traffic_controller(std::unique_ptr<GatewayTransceiver<L>> transceiver,
                             const task::ShutdownTracker& shutdown_tracker,
                             EventSender event_tx) {
  common::log::info("[client_core] Starting mix traffic controller...");
  MixTrafficController<L> controller(std::move(transceiver),
                                     shutdown_tracker.clone_shutdown_token(), std::move(event_tx));
  auto mix_tx = controller.mix_tx();
  auto client_tx = controller.client_tx();
  shutdown_tracker.try_spawn_named(MixTrafficController<L>::run(std::move(controller)),
                                   "MixTrafficController");
  return {std::move(mix_tx), std::move(client_tx)};
}

}  // namespace tolvenmark::mixnet::client_core
