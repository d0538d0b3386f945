// Everything of one client that carries real traffic (the message handler,
// the acknowledgement machinery, the reply controller and the out-queue) with
// the channels that join them, and its start as seven named tasks.
#pragma once

#include <memory>
#include <optional>

#include "crypto/rng.h"
#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/client_core/real_messages_control/acknowledgement_controller.h"
#include "mixnet/client_core/real_messages_control/input_message_listener.h"
#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/replies/reply_controller.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/statistics/events.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/lane.h"
#include "mixnet/task/shutdown.h"
#include "mixnet/topology/key_rotation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::base_client {

struct RealMessagesConfig {
  // Copied unchanged from the client's tuning.
  sdk::Traffic traffic;
  sdk::CoverTraffic cover_traffic;
  sdk::ReplySurbs reply_surbs;
  sdk::Acknowledgements acknowledgements;
  std::shared_ptr<const packets::AckKey> ack_key;
  packets::Recipient self_address;
};

// What the start-up hands over; one set per client.
struct RealTrafficInputs {
  real_messages_control::AcknowledgementReceiver ack_receiver;
  real_messages_control::InputMessageReceiver input_receiver;
  BatchMixMessageSender mix_sender;  // the mix traffic controller's input
  topology_control::TopologyAccessor topology_access;
  storage::CombinedReplyStorage reply_storage;
  ReplyControllerSender reply_controller_sender;
  runtime::Receiver<ReplyControllerMessage> reply_controller_receiver;
  task::LaneQueueLengths lane_queue_lengths;
  real_messages_control::ConnectionCommandReceiver client_connection_rx;
  statistics::ClientStatsSender stats_tx;
};

// The message handler the set-up builds from the tuning; its legacy-format
// switch is always off.
real_messages_control::MessageHandlerConfig message_handler_config(const RealMessagesConfig& config);
real_messages_control::AcknowledgementControllerConfig acknowledgement_controller_config(
    const RealMessagesConfig& config);

class RealMessagesController {
 public:
  RealMessagesController(RealMessagesConfig config,
                         topology::KeyRotationConfig key_rotation,
                         RealTrafficInputs inputs,
                         task::ShutdownToken shutdown,
                         runtime::Clock& clock = runtime::Clock::system(),
                         crypto::Rng& rng = crypto::os_rng());

  real_messages_control::OutQueueControl out_queue_control;
  real_messages_control::AcknowledgementController ack_control;
  replies::ReplyController reply_controller;

 private:
  struct Parts;
  static Parts build(RealMessagesConfig config,
                     topology::KeyRotationConfig key_rotation,
                     RealTrafficInputs inputs,
                     task::ShutdownToken shutdown,
                     runtime::Clock& clock,
                     crypto::Rng& rng);
  explicit RealMessagesController(Parts parts);
};

// Builds the controller on the tracker's token and spawns its seven tasks.
// The out-queue's ticks run on `ticks_on` (none: the tracker's executor),
// everything else on the tracker's.
void start_real_traffic_controller(
    RealMessagesConfig config,
    topology::KeyRotationConfig key_rotation,
    RealTrafficInputs inputs,
    const task::ShutdownTracker& shutdown_tracker,
    runtime::Clock& clock = runtime::Clock::system(),
    crypto::Rng& rng = crypto::os_rng(),
    std::optional<boost::asio::any_io_executor> ticks_on = std::nullopt);

}  // namespace tolvenmark::mixnet::client_core::base_client
