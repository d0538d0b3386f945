// Assembly of the real-traffic components and the start of their tasks.
#include "mixnet/client_core/base_client/real_messages_controller.h"

#include <utility>

#include "common/log.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace rmc = real_messages_control;

// Wires the components that carry real traffic to each other and starts them as tasks. build()
// makes the channels, gives their ends to the acknowledgement controller, the message handler, the
// reply controller and the out-queue, and returns them as Parts, which the private constructor
// moves into the members. start_real_traffic_controller() then takes that controller apart again,
// moving each piece into a task of its own. Messages leave the handler on one channel for the
// out-queue, which reports back on the sent-notification channel; the action channel links the
// handler and the out-queue to the acknowledgement side.
real_messages_control::MessageHandlerConfig message_handler_config(const RealMessagesConfig& config) {
  // The initialisers are positional, so they must follow the field order of the struct; swapping
  // two of like type, such as two delays or two packet sizes, would compile and silently
  // misconfigure the handler.
  return rmc::MessageHandlerConfig{
      config.ack_key,
      config.self_address,
      config.traffic.average_packet_delay,
      config.acknowledgements.average_ack_delay,
      config.traffic.deterministic_route_selection,
      config.traffic.disable_mix_hops,
      /*use_legacy_sphinx_format=*/false,
      config.traffic.primary_packet_size,
      config.traffic.secondary_packet_size,
  };
}

real_messages_control::AcknowledgementControllerConfig acknowledgement_controller_config(
    const RealMessagesConfig& config) {
  return rmc::AcknowledgementControllerConfig{
      config.traffic.max_retransmissions,
      config.acknowledgements.ack_wait_multiplier,
      config.acknowledgements.ack_wait_addition,
      config.traffic.packet_type,
  };
}

// Optionals let build() construct the components in the order their inputs allow (ack, reply, then
// out_queue), which differs from the member order of the class. All three must hold a value before
// the private constructor runs.
struct RealMessagesController::Parts {
  std::optional<rmc::OutQueueControl> out_queue;
  std::optional<rmc::AcknowledgementController> ack;
  std::optional<replies::ReplyController> reply;
};

// The order of the steps follows ownership: a value that several components need is passed as a
// copy first and moved only at its last use. So topology_access goes to the handler in step 3 and
// is moved in step 7, and stats_tx goes to ack in step 4 and is moved in step 7. A component added
// after step 7 would find these inputs already moved from.
RealMessagesController::Parts RealMessagesController::build(RealMessagesConfig config,
                                                            topology::KeyRotationConfig key_rotation,
                                                            RealTrafficInputs inputs,
                                                            task::ShutdownToken shutdown,
                                                            runtime::Clock& clock,
                                                            crypto::Rng& rng) {
  // 1. The channels between the components.
  auto [real_message_tx, real_message_rx] = rmc::real_message_channel();
  // The sending end goes to the out-queue and the receiving end to the acknowledgement side, so
  // the two can be built steps apart.
  auto [sent_notifier_tx, sent_notifier_rx] = rmc::sent_notification_channel();
  // This channel has several senders and one receiver: action_tx is copied into the connectors and
  // the message handler, and the original moves to the out-queue last.
  auto [action_tx, action_rx] = rmc::action_channel();

  // 2. What the acknowledgement controller reads and writes.
  rmc::AcknowledgementControllerConnectors connectors{
      std::move(inputs.input_receiver), std::move(inputs.ack_receiver),
      std::move(sent_notifier_rx), action_tx, std::move(action_rx)};

  // 3. The handler every sending component clones.
  rmc::MessageHandler message_handler(message_handler_config(config), action_tx,
                                      std::move(real_message_tx), inputs.topology_access,
                                      inputs.reply_storage.key_storage(),
                                      inputs.reply_storage.tags_storage(), shutdown, rng);

  Parts parts;
  // 4.
  parts.ack.emplace(acknowledgement_controller_config(config), config.ack_key,
                    std::move(connectors), message_handler, inputs.reply_controller_sender,
                    inputs.stats_tx, clock);

  // 5. Sender side on a second clone, receiver side on the handler itself.
  replies::ReplyControllerConfig reply_config{config.reply_surbs, std::move(key_rotation)};
  // The named copy is complete before the handler itself is moved. Copying and moving the same
  // object within one call could leave the order of the two unspecified, and the copy might then
  // be taken from an emptied handler.
  rmc::MessageHandler sender_side_handler = message_handler;
  // The tags storage comes before the key storage here, the reverse of the message handler's
  // argument order in step 3.
  parts.reply.emplace(std::move(reply_config), std::move(sender_side_handler),
                      inputs.reply_storage.tags_storage(), inputs.reply_storage.key_storage(),
                      inputs.reply_storage.surbs_storage(), std::move(message_handler),
                      std::move(inputs.reply_controller_receiver));

  // 6. The stores live on in the components; the bundle itself goes.
  { storage::CombinedReplyStorage released = std::move(inputs.reply_storage); }

  // 7. The out-queue, which also tells the action controller about the
  // fragments of the lanes it drops.
  parts.out_queue.emplace(
      rmc::OutQueueConfig::new_from(config.traffic, config.cover_traffic, config.acknowledgements,
                                    config.ack_key, config.self_address),
      std::move(inputs.mix_sender), std::move(real_message_rx), std::move(inputs.topology_access),
      std::move(inputs.lane_queue_lengths), std::move(inputs.stats_tx), shutdown,
      std::move(sent_notifier_tx), std::move(inputs.client_connection_rx), std::move(action_tx),
      clock, rng);
  return parts;
}

// The optionals are dereferenced unchecked, and an empty one would be undefined behaviour; build()
// fills all three on its way to its single return.
RealMessagesController::RealMessagesController(Parts parts)
    : out_queue_control(std::move(*parts.out_queue)),
      ack_control(std::move(*parts.ack)),
      reply_controller(std::move(*parts.reply)) {}

// Delegation lets build() finish the whole wiring before the first member is constructed. The
// channel ends are locals shared between components, which a plain member initialiser list has no
// place to hold.
RealMessagesController::RealMessagesController(RealMessagesConfig config,
                                               topology::KeyRotationConfig key_rotation,
                                               RealTrafficInputs inputs,
                                               task::ShutdownToken shutdown,
                                               runtime::Clock& clock,
                                               crypto::Rng& rng)
    : RealMessagesController(build(std::move(config), std::move(key_rotation), std::move(inputs),
                                   std::move(shutdown), clock, rng)) {}

void start_real_traffic_controller(RealMessagesConfig config,
                                   topology::KeyRotationConfig key_rotation,
                                   RealTrafficInputs inputs,
                                   const task::ShutdownTracker& shutdown_tracker,
                                   runtime::Clock& clock,
                                   crypto::Rng& rng,
                                   std::optional<boost::asio::any_io_executor> ticks_on) {
  common::log::info("[client_core] Starting real traffic stream...");
  RealMessagesController controller(std::move(config), std::move(key_rotation), std::move(inputs),
                                    shutdown_tracker.clone_shutdown_token(), clock, rng);
  // ack_control is not run as a whole: its five parts are moved out one by one below, each into a
  // separate task. With the out-queue and the reply controller that makes seven.
  rmc::AcknowledgementController& ack = controller.ack_control;

  // Join handles are dropped: the tracker still waits for every task. The
  // x25519 work of covers stays on the tracker's executor.
  controller.out_queue_control.build_covers_on(shutdown_tracker.executor());
  // The cover executor has to be set before this statement, since the out-queue is moved into its
  // task here. run() is passed no token because the out-queue already received one in build(). If
  // ticks_on is empty, this task shares the tracker's executor with the others.
  shutdown_tracker.on(ticks_on ? *ticks_on : shutdown_tracker.executor())
      .try_spawn_named(rmc::OutQueueControl::run(std::move(controller.out_queue_control)),
                       "RealMessagesController::OutQueueControl");
  shutdown_tracker.try_spawn_named(
      replies::ReplyController::run(std::move(controller.reply_controller),
                                    shutdown_tracker.clone_shutdown_token()),
      "RealMessagesController::ReplyController");
  shutdown_tracker.try_spawn_named(
      rmc::AcknowledgementListener::run(std::move(ack.acknowledgement_listener),
                                        shutdown_tracker.clone_shutdown_token()),
      "AcknowledgementController::AcknowledgementListener");
  shutdown_tracker.try_spawn_named(
      rmc::InputMessageListener::run(std::move(ack.input_message_listener),
                                     shutdown_tracker.clone_shutdown_token()),
      "AcknowledgementController::InputMessageListener");
  shutdown_tracker.try_spawn_named(
      rmc::RetransmissionRequestListener::run(std::move(ack.retransmission_request_listener),
                                              shutdown_tracker.clone_shutdown_token()),
      "AcknowledgementController::RetransmissionRequestListener");
  // Holds no token: the tracker drops it as soon as the token fires.
  shutdown_tracker.try_spawn_named_with_shutdown(
      rmc::SentNotificationListener::run(std::move(ack.sent_notification_listener)),
      "AcknowledgementController::SentNotificationListener");
  shutdown_tracker.try_spawn_named(
      rmc::ActionController::run(std::move(ack.action_controller),
                                 shutdown_tracker.clone_shutdown_token()),
      "AcknowledgementController::ActionController");
}

}  // namespace tolvenmark::mixnet::client_core::base_client
