// The real-traffic set-up: the handler's settings, the seven tasks in their
// order, and a message through them to the mix traffic input.
#include "mixnet/client_core/base_client/real_messages_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "mixnet/directory_api/models/time.h"
#include "runtime/harness.h"
#include "support/mixnode/mixnode.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using runtime::testing::Harness;
using tolvenmark::testing::mixnode::TestRng;
using tolvenmark::testing::topology::FixtureTopologyBuilder;

// The result depends on the gateway and n alone. The seed is n followed by 31 zero bytes, used as
// the identity's private seed and again directly as the x25519 public key. So 1 and 2 give two
// different recipients, and the same n gives equal ones.
packets::Recipient behind(const packets::ed25519::PublicKey& gateway, std::uint8_t n) {
  crypto::Array<32> seed{};
  seed[0] = n;
  auto identity = packets::ed25519::PrivateKey(seed).public_key();
  return packets::Recipient(identity, packets::x25519::PublicKey(seed), gateway);
}

// try_new can refuse its input, so the check here reports a bad fixture at its source and not
// later inside a started task.
topology::KeyRotationConfig key_rotation() {
  auto start = directory_api::models::parse_rfc3339("2024-05-01T09:00:00Z");
  auto c = topology::KeyRotationConfig::try_new(directory_api::models::Duration{3600, 0},
                                                directory_api::models::KeyRotationState{24, 0},
                                                *start, 1000);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Takes the default tuning groups unchanged, so a test alters just the field it is about. The
// acknowledgement key is a fixed 16 bytes of 3, held through a shared pointer to const.
RealMessagesConfig config_for(const packets::Recipient& own) {
  crypto::Array<16> key{};
  key.fill(3);
  sdk::DebugConfig debug = sdk::DebugConfig::defaults();
  return RealMessagesConfig{debug.traffic,
                            debug.cover_traffic,
                            debug.reply_surbs,
                            debug.acknowledgements,
                            std::make_shared<const packets::AckKey>(crypto::SecretArray<16>(key)),
                            own};
}

TEST(RealMessagesController, HandlerSettingsFromTheTuning) {
  auto own = behind(FixtureTopologyBuilder().build().gateway(0), 1);
  RealMessagesConfig config = config_for(own);
  auto handler = message_handler_config(config);
  EXPECT_FALSE(handler.secondary_packet_size);
  EXPECT_EQ(handler.primary_packet_size, packets::PacketSize::Regular);
  EXPECT_FALSE(handler.use_legacy_sphinx_format);
  EXPECT_EQ(handler.sender_address, own);

  // The handler's format switch stays off whatever the traffic group says.
  config.traffic.use_legacy_sphinx_format = true;
  // The limit must come through as 4, while the multiplier and the addition keep their defaults of
  // 1.5 and 1500 ms.
  config.traffic.max_retransmissions = 4;
  EXPECT_FALSE(message_handler_config(config).use_legacy_sphinx_format);
  auto acks = acknowledgement_controller_config(config);
  EXPECT_EQ(acks.maximum_retransmissions, 4u);
  EXPECT_EQ(acks.ack_timeout_multiplier, 1.5);
  EXPECT_EQ(acks.ack_timeout_addition, std::chrono::milliseconds(1500));
}

// What one run leaves behind: task names in spawn order, the packet total over all batches, and
// the exit lines as logged.
struct Started {
  std::vector<std::string> spawned;
  std::size_t packets_out = 0;
  std::vector<std::string> exits;
};

// Starts the controller, sends one message, moves the clock on, shuts down and returns what was
// logged. The checks in here are EXPECTs because ASSERT cannot be used in a function that returns
// a value.
Started start_and_send(bool loop_cover_disabled) {
  // Capturing begins before anything is spawned, since the spawn order is read from these lines.
  CapturedLines lines;
  Harness h;
  TestRng rng(11);
  auto fixture = FixtureTopologyBuilder().build();
  topology_control::TopologyAccessor accessor(true);
  // The topology is put in before the tasks start, so the message sent later can be given a route.
  EXPECT_TRUE(*h.start(accessor.update_global_topology(fixture.topology())));
  auto own = behind(fixture.gateway(0), 1);
  auto peer = behind(fixture.gateway(1), 2);

  task::ShutdownToken token;
  task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
  // The sending ends that are not handed over stay in this function until it returns, so those
  // inputs do not close before the shutdown.
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<std::vector<common::Bytes>>();
  // Room for one message is enough: a single one is sent, and the channel is empty at that point.
  auto [input_tx, input_rx] = runtime::bounded_channel<InputMessage>(1);
  auto [mix_tx, mix_rx] = runtime::bounded_channel<std::vector<packets::MixPacket>>(32);
  auto [reply_tx, reply_rx] = new_control_channels();
  auto [command_tx, command_rx] = runtime::unbounded_channel<ConnectionCommand>();

  RealMessagesConfig config = config_for(own);
  config.cover_traffic.disable_loop_cover_stream = loop_cover_disabled;
  RealTrafficInputs inputs{std::move(ack_rx),
                           std::move(input_rx),
                           std::move(mix_tx),
                           accessor,
                           storage::CombinedReplyStorage(20, 200, h.clock),
                           reply_tx,
                           std::move(reply_rx),
                           task::LaneQueueLengths(),
                           std::move(command_rx),
                           statistics::ClientStatsSender(token)};
  start_real_traffic_controller(std::move(config), key_rotation(), std::move(inputs), tracker,
                                h.clock, rng);
  h.settle();

  Started out;
  // What follows this prefix is the task name, so a line ending in "task
  // RealMessagesController::OutQueueControl" gives "RealMessagesController::OutQueueControl".
  const std::string prefix = "[task] attempting to spawn task ";
  for (const auto& l : lines.lines())
    if (l.text.starts_with(prefix))
      out.spawned.push_back(l.text.substr(prefix.size()));

  // A regular message reaches the mix traffic input within a few seconds.
  EXPECT_TRUE(input_tx.try_send(InputMessage::new_regular(peer, common::Bytes(100, 1),
                                                          task::TransmissionLane::General(),
                                                          std::nullopt)));
  // Fifty steps of 100 ms make five seconds on the harness clock. Draining after each step keeps
  // the bounded channel from filling up and holding back the sender.
  for (int i = 0; i < 50; ++i) {
    h.advance(std::chrono::milliseconds(100));
    while (auto batch = mix_rx.try_recv())
      out.packets_out += batch->size();
  }

  // The shutdown has to finish before the log is read again, because the exit lines are written
  // during it.
  auto stopped = h.start(tracker.shutdown());
  EXPECT_TRUE(*stopped);
  for (const auto& l : lines.lines())
    if (l.level == Level::kDebug && l.text.ends_with(": Exiting"))
      out.exits.push_back(l.text);
  return out;
}

TEST(RealMessagesController, SevenTasksInOrderWithOrWithoutLoopCover) {
  // The whole list is compared, so a missing, extra or swapped task fails the test. Spawn names
  // carry the owning controller in front, while the exit lines looked up below use the short name.
  const std::vector<std::string> expected = {
      "RealMessagesController::OutQueueControl",
      "RealMessagesController::ReplyController",
      "AcknowledgementController::AcknowledgementListener",
      "AcknowledgementController::InputMessageListener",
      "AcknowledgementController::RetransmissionRequestListener",
      "AcknowledgementController::SentNotificationListener (with top-level cancellation)",
      "AcknowledgementController::ActionController",
  };
  // The same list is expected both times, as switching off the loop cover stream changes none of
  // the tasks started here.
  for (bool loop_cover_disabled : {false, true}) {
    Started s = start_and_send(loop_cover_disabled);
    EXPECT_EQ(s.spawned, expected) << loop_cover_disabled;
    // The real packet, and out-queue cover in the gaps.
    EXPECT_GE(s.packets_out, 2u);
    // Every task that holds a token ends on it and logs its exit.
    for (const char* name : {"OutQueueControl", "ReplyController", "AcknowledgementListener",
                             "InputMessageListener", "RetransmissionRequestListener",
                             "ActionController"})
      EXPECT_NE(std::find(s.exits.begin(), s.exits.end(),
                          std::string("[client_core] ") + name + ": Exiting"),
                s.exits.end())
          << name;
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
