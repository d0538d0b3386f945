// A message handler over a fixture topology with its two channels exposed:
// the actions it sends and the batches it queues for the out-queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "runtime/harness.h"
#include "support/mixnode/mixnode.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::real_messages_control::testing {

using runtime::testing::Harness;
using tolvenmark::testing::mixnode::TestRng;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;

// The address follows from the gateway and `n` alone, so equal arguments give equal recipients and
// different `n` give different ones. The seed serves as the private key behind the identity and,
// unchanged, as the bytes of the encryption key.
inline packets::Recipient behind(const packets::ed25519::PublicKey& gateway, std::uint8_t n) {
  crypto::Array<32> seed{};
  seed[0] = n;
  seed[1] = 0x5a;
  auto identity = packets::ed25519::PrivateKey(seed).public_key();
  return packets::Recipient(identity, packets::x25519::PublicKey(seed), gateway);
}

// Runs `op` to its end; it must not wait on anything the test still has to do.
template <typename T>
T run_now(Harness& h, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // The lambda captures nothing and takes both values as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would be gone with the temporary lambda at the end
  // of this statement.
  auto done = h.start(
      [](boost::asio::awaitable<T> op, std::optional<T>* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(std::move(op), &out));
  if (!*done)
    throw std::runtime_error("operation did not finish");
  return std::move(*out);
}

// Needed beside the template because there is no `std::optional<void>`; as a non-template it wins
// the overload for void operations. The finished flag is all there is to check.
inline void run_now(Harness& h, boost::asio::awaitable<void> op) {
  auto done = h.start(std::move(op));
  if (!*done)
    throw std::runtime_error("operation did not finish");
}

// The bytes run from 0xA0 to 0xAF. The listener tests build acknowledgements under the same bytes,
// so the two must change together.
inline std::shared_ptr<const packets::AckKey> fixed_ack_key() {
  crypto::Array<16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return std::make_shared<const packets::AckKey>(crypto::SecretArray<16>(bytes));
}

struct HandlerRig {
  explicit HandlerRig(MessageHandlerConfig tweaks = {fixed_ack_key(), behind_own()},
                      bool install_topology = true)
      : topology(FixtureTopologyBuilder().build()),
        accessor(true),
        own(behind(topology.gateway(0), 1)),
        peer(behind(topology.gateway(1), 2)),
        stores(20, 200) {
    // The handler gets the sending ends and the rig keeps the receiving ones, so whatever the
    // handler emits stays queued until a test drains it.
    auto [action_tx, action_rx] = action_channel();
    auto [real_tx, real_rx] = real_message_channel();
    actions.emplace(std::move(action_rx));
    batches.emplace(std::move(real_rx));
    // Copied before `real_tx` is moved into the handler below.
    real_sender.emplace(real_tx);
    // Set whatever the caller passed, whereas the ack key is filled in only if it is missing.
    tweaks.sender_address = own;
    if (!tweaks.ack_key)
      tweaks.ack_key = fixed_ack_key();
    handler.emplace(std::move(tweaks), std::move(action_tx), std::move(real_tx), accessor,
                    stores.key_storage(), stores.tags_storage(), token, rng);
    // Left out by tests that need packet preparation to fail for want of a topology.
    if (install_topology) {
      auto done = h.start(accessor.update_global_topology(topology.topology()));
      if (!*done)
        throw std::runtime_error("topology not installed");
    }
  }

  // A placeholder address; the rig puts its own in.
  static packets::Recipient behind_own() {
    // Runs while constructor arguments are evaluated, before the rig has any members, hence static
    // and with a topology built just for its gateway key.
    return behind(FixtureTopologyBuilder().build().gateway(0), 1);
  }

  // Takes what is queued at this moment without waiting, and empties the channel: a second call
  // returns only what came later.
  std::vector<Action> drain_actions() {
    std::vector<Action> out;
    while (auto a = actions->try_recv())
      out.push_back(std::move(*a));
    return out;
  }
  // Also returns batches that a test put in through `real_sender`, not just the handler's.
  std::vector<RealMessageBatch> drain_batches() {
    std::vector<RealMessageBatch> out;
    while (auto b = batches->try_recv())
      out.push_back(std::move(*b));
    return out;
  }
  // A SURB of ours as an anonymous sender's store would hand it out.
  std::vector<storage::RetrievedReplySurb> surbs(std::size_t n) {
    // The result is read without a check, so the rig must be in a state where generation succeeds.
    auto generated = run_now(h, handler->generate_reply_surbs(n));
    std::vector<storage::RetrievedReplySurb> out;
    for (auto& s : *generated)
      out.push_back(storage::RetrievedReplySurb{
          storage::ReceivedReplySurb{std::move(s), runtime::UtcTime{}}, false});
    return out;
  }

  Harness h;
  // A fixed seed, so the random choices repeat from run to run.
  TestRng rng{7};
  FixtureTopology topology;
  topology_control::TopologyAccessor accessor;
  packets::Recipient own;
  packets::Recipient peer;
  storage::CombinedReplyStorage stores;
  // Handed to the handler and, in the run-loop tests, to the listener as well, so one cancel
  // reaches both.
  task::ShutdownToken token;
  std::optional<ActionReceiver> actions;
  std::optional<BatchRealMessageReceiver> batches;
  std::optional<BatchRealMessageSender> real_sender;  // for filling the channel
  std::optional<MessageHandler> handler;
};

}  // namespace tolvenmark::mixnet::client_core::real_messages_control::testing
