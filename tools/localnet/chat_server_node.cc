/*
 * Runs the chat-server double as a client of the local mixnet, and offers a ping that checks it
 * from a second client. The constructor spawns serve on a process-wide loop and blocks until it
 * has connected, failed or run out of time. From then on serve feeds incoming messages to the
 * double and sends its answers back through the sender's reply SURBs. Node and coroutine share one
 * Parts object, and its promises tell the blocking side about connection and completion. Stopping
 * means posting a cancel to the loop and waiting for the client to leave the network.
 */
#include "localnet/chat_server_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "crypto/rng.h"
#include "localnet/local_client.h"
#include "localnet/network.h"
#include "localnet/state_file.h"
#include "mixnet/client_core/base_client/ephemeral.h"
#include "mixnet/client_core/key_manager.h"
#include "mixnet/network_defaults/details_file.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sdk/mixnet_client.h"
#include "mixnet/task/shutdown.h"
#include "runtime/runtime.h"
#include "support/gateway/mix_gateway.h"

namespace tolvenmark::localnet {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sdk = mixnet::sdk;
namespace base_client = mixnet::client_core::base_client;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// SURBs a probe hands the server for its answer.
constexpr std::uint32_t kProbeSurbs = 8;
// What a stopping client may take to leave the network.
constexpr auto kStopGrace = 15s;

// Sends one answer after the double's delay, as the double would.
asio::awaitable<void> deliver_late(sdk::MixnetClientSender sender,
                                   mixnet::packets::AnonymousSenderTag tag,
                                   testing::Delivery delivery) {
  // The arguments are taken by value, so this coroutine still owns them after serve has moved on
  // to other messages.
  asio::steady_timer timer(co_await asio::this_coro::executor, delivery.delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (auto& reply : delivery.batch) {
    sdk::InputMessage answer = mixnet::client_core::InputMessage::Reply{
        tag, std::move(reply), mixnet::task::TransmissionLane::General(), std::nullopt};
    // A failed send drops the rest of the batch.
    if (!co_await sender.send(std::move(answer)))
      co_return;
  }
}

}  // namespace

// The loop is never destroyed, because its workers are detached and may still be running at
// process exit. The work guard keeps io.run() from returning while there is nothing to do.
asio::io_context& sdk_loop() {
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  static Loop* loop = [] {
    auto* l = new Loop;
    // A worker per core, as the application runs its clients: on one thread a
    // client preparing a request would hold up the ticks of every other.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    // hardware_concurrency may return 0, which the lower bound above turns into 2 workers.
    for (unsigned i = 0; i < workers; ++i)
      std::thread([l] {
        runtime::request_batch_scheduling();
        l->io.run();
      }).detach();
    return l;
  }();
  return loop->io;
}

mixnet::network_defaults::ZelNetworkDetails details_of(const LocalNetwork& network) {
  auto parsed = mixnet::network_defaults::parse_network_details(network.details_json());
  if (!parsed)
    throw std::runtime_error("the network's own details do not parse: " + parsed.error());
  return std::move(parsed->network);
}

std::string first_gateway(LocalNetwork& network) {
  if (network.gateway_count() == 0)
    throw std::runtime_error("the network has no gateway");
  auto key =
      mixnet::packets::ed25519::PublicKey::from_bytes(network.gateway(0).identity_public_key());
  if (!key)
    throw std::runtime_error("the gateway's identity is not a valid key");
  return key->to_base58_string();
}

// The caller's generator feeds the key store: the server passes one seeded from the network's
// secret, the probe the system's. The storage is put together by hand so that this generator can
// be handed in, and the builder supplies just the configuration. Without a gateway the entry is
// left unset in the builder.
std::unique_ptr<sdk::DisconnectedMixnetClient> make_client(
    mixnet::network_defaults::ZelNetworkDetails details,
    sdk::DebugConfig debug,
    std::optional<std::string> gateway,
    crypto::Rng& keys,
    std::optional<asio::any_io_executor> link) {
  auto builder = sdk::MixnetClientBuilder::new_ephemeral();
  builder.network_details(std::move(details)).debug_config(std::move(debug));
  if (gateway)
    builder.entry_gateway(std::move(*gateway));
  base_client::Ephemeral storage{
      .key_store = mixnet::client_core::InMemEphemeralKeys(keys),
      .credential_store = mixnet::credential_storage::EphemeralStorage::make_default(),
      .gateway_details_store = mixnet::storage::InMemGatewaysDetails(),
      .reply_store = mixnet::storage::Empty(base_client::kEphemeralMinSurbThreshold,
                                            base_client::kEphemeralMaxSurbThreshold),
  };
  sdk::ConnectSeams seams;
  seams.gateway_client_config.link_executor = std::move(link);
  return std::make_unique<sdk::DisconnectedMixnetClient>(
      builder.config(), std::move(storage), sdk::ForgetMe{}, sdk::RememberMe{},
      /*must_use_tls=*/false, /*no_hostname=*/false, /*wait_for_gateway=*/false,
      /*wait_for_network=*/false, std::move(seams));
}

// Shared by the node and the running serve coroutine; whichever lets go last destroys it.
struct ChatServerNode::Parts {
  explicit Parts(ChatModelOptions o) : model(std::move(o)) {}
  ChatModel model;

  mixnet::task::ShutdownToken stop;
  std::string address;
  fs::path state;
  std::promise<std::string> connected;  // empty text: connected
  std::promise<void> finished;
};

namespace {

// Connects, then answers every anonymous request until `stop`, then leaves.
// The frame holds the parts, so a stop that outlasts its grace stays safe.
asio::awaitable<void> serve(std::shared_ptr<ChatServerNode::Parts> p,
                            std::unique_ptr<sdk::DisconnectedMixnetClient> disconnected) {
  auto connecting = sdk::DisconnectedMixnetClient::connect_to_mixnet(std::move(disconnected));
  auto up = co_await std::move(connecting);
  if (!up) {
    p->connected.set_value("the chat server cannot connect: " + up.error().message());
    p->finished.set_value();
    co_return;
  }
  std::unique_ptr<sdk::MixnetClient> client = std::move(*up);
  // The address has to be in place before connected is set: the constructor returns on that
  // signal, and callers may then read the address without a lock.
  p->address = client->own_address().to_string();
  p->model.set_address(p->address);
  p->connected.set_value("");
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiting = client->wait_for_messages();
    // Two things end the loop: a cancelled stop token, or a client that comes back without a
    // batch.
    auto batch = co_await p->stop.run_until_cancelled(std::move(waiting));
    if (!batch || !*batch)
      break;
    for (auto& m : **batch) {
      // Only anonymous requests can be answered: the reply goes through the
      // sender's SURBs.
      if (!m.sender_tag) {
        p->model.server().report("", "a message without reply SURBs");
        continue;
      }
      // An invoice auto-pay made due is paid before the request is read.
      p->model.invoices().settle_due();
      // A delayed answer gets its own coroutine, so it does not hold up the messages behind it,
      // and a later immediate answer can overtake it. It takes its own sender and tag, as this
      // batch may be gone by the time it is sent.
      for (auto& d : p->model.server().handle(m.message)) {
        if (d.delay > runtime::Duration::zero()) {
          asio::co_spawn(executor,
                         deliver_late(client->split_sender(), *m.sender_tag, std::move(d)),
                         asio::detached);
          continue;
        }
        for (auto& reply : d.batch) {
          sdk::InputMessage answer = mixnet::client_core::InputMessage::Reply{
              *m.sender_tag, std::move(reply), mixnet::task::TransmissionLane::General(),
              std::nullopt};
          // A reply that cannot be sent is dropped and serving goes on. Awaiting one send before
          // starting the next keeps the replies of a batch in order.
          auto sending = client->send(std::move(answer));
          (void)co_await std::move(sending);
        }
      }
    }
  }
  // finished is set after the disconnect, so a destructor that sees it knows the client is done
  // with the network.
  auto leaving = sdk::MixnetClient::disconnect(std::move(client));
  co_await std::move(leaving);
  p->finished.set_value();
}

}  // namespace

// Blocks the caller until serve reports back or connect_timeout passes. The refusal hook is in
// place before serve starts, so refusals reach the network from the first request on.
ChatServerNode::ChatServerNode(LocalNetwork& network, ChatServerNodeOptions options)
    : parts_(std::make_shared<Parts>(ChatModelOptions{network.secret_for("chat-server/federation"),
                                                      options.auto_pay_delay, options.auto_pay,
                                                      network.state()})) {
  auto& p = *parts_;
  p.state = network.state();
  p.model.server().on_refusal(
      [&network](std::string what) { network.report_refusal(std::move(what)); });
  crypto::ChaCha8Rng keys(network.secret_for("chat-server/keys"));
  auto client =
      make_client(details_of(network), std::move(options.debug), first_gateway(network), keys,
                  sdk_loop().get_executor());
  auto connected = p.connected.get_future();
  finished_ = p.finished.get_future();
  asio::co_spawn(sdk_loop(), serve(parts_, std::move(client)), asio::detached);
  // A constructor that throws runs no destructor, so the cancel is posted here. serve holds its
  // own reference to the parts; it looks at the token once it has connected, and then leaves the
  // network.
  if (connected.wait_for(options.connect_timeout) != std::future_status::ready) {
    asio::post(sdk_loop(), [s = parts_] { s->stop.cancel(); });
    throw std::runtime_error("the chat server did not connect within " +
                             std::to_string(options.connect_timeout.count()) + " s");
  }
  if (auto failure = connected.get(); !failure.empty())
    throw std::runtime_error(failure);
}

// The cancel is posted so that it runs on a loop worker and not on this thread. The wait ends
// after at most 15 s whether or not serve has finished, since serve owns a share of the parts.
ChatServerNode::~ChatServerNode() {
  // The network may go before the loop lets go of the parts.
  parts_->model.server().on_refusal(nullptr);
  asio::post(sdk_loop(), [s = parts_] { s->stop.cancel(); });
  (void)finished_.wait_for(kStopGrace);
}

const std::string& ChatServerNode::address() const {
  return parts_->address;
}

testing::ChatServer& ChatServerNode::server() {
  return parts_->model.server();
}

ChatModel& ChatServerNode::model() {
  return parts_->model;
}

fs::path ChatServerNode::write_address() const {
  return write_state_file(parts_->state, "chat-server-address", parts_->address);
}

namespace {

// Shared because probe_ping can give up and return while run_probe is still leaving the network;
// the coroutine's reference then keeps alive the promise it has yet to fulfil.
struct Probe {
  mixnet::task::ShutdownToken stop;
  std::promise<std::expected<void, std::string>> outcome;
};

asio::awaitable<void> run_probe(std::shared_ptr<Probe> probe,
                                std::unique_ptr<sdk::DisconnectedMixnetClient> disconnected,
                                mixnet::packets::Recipient server) {
  auto connecting = sdk::DisconnectedMixnetClient::connect_to_mixnet(std::move(disconnected));
  auto up = co_await std::move(connecting);
  if (!up) {
    probe->outcome.set_value(std::unexpected("the probe cannot connect: " + up.error().message()));
    co_return;
  }
  std::unique_ptr<sdk::MixnetClient> client = std::move(*up);
  const std::string id = "localnet-probe";
  const Json ping = {{"v", 1}, {"kind", "ping"}, {"id", id}};
  const std::string text = ping.dump();
  auto sending = client->send_message(server, common::Bytes(text.begin(), text.end()),
                                      sdk::ReplyOption::surbs(kProbeSurbs));
  auto sent = co_await std::move(sending);
  // Failure is the starting value and a matching reply clears it, so a cancelled wait or a client
  // without further batches reports this text. A failed send skips the loop below but still
  // reaches the disconnect.
  std::expected<void, std::string> result =
      std::unexpected("no reply to the probe's ping came back");
  if (!sent)
    result = std::unexpected("the probe cannot send its ping: " + sent.error().message());
  while (sent) {
    auto waiting = client->wait_for_messages();
    auto batch = co_await probe->stop.run_until_cancelled(std::move(waiting));
    if (!batch || !*batch)
      break;
    bool answered = false;
    for (const auto& m : **batch) {
      // Parsing runs with exceptions off: bytes that are not JSON give a discarded value, which is
      // no object and is passed over. So is a reply with another id.
      const auto reply = Json::parse(m.message.begin(), m.message.end(), nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == id)
        answered = true;
    }
    if (answered) {
      result = {};
      break;
    }
  }
  auto leaving = sdk::MixnetClient::disconnect(std::move(client));
  co_await std::move(leaving);
  probe->outcome.set_value(std::move(result));
}

}  // namespace

// Blocks the caller. The address is parsed before a client is made, so a malformed one fails at
// once. With a timeout of 30 s the waiting can take up to 45 s, the last 15 being the grace.
std::expected<void, std::string> probe_ping(const LocalNetwork& network,
                                            const std::string& server_address,
                                            std::chrono::seconds timeout,
                                            sdk::DebugConfig debug) {
  auto server = mixnet::packets::Recipient::try_from_base58_string(server_address);
  if (!server)
    return std::unexpected("the chat server address " + server_address + " does not parse");
  auto probe = std::make_shared<Probe>();
  auto outcome = probe->outcome.get_future();
  asio::co_spawn(
      sdk_loop(),
      run_probe(probe,
                make_client(details_of(network), std::move(debug), std::nullopt, crypto::os_rng()),
                std::move(*server)),
      asio::detached);
  // At the deadline the wait stops; a grace lets the client leave the network.
  if (outcome.wait_for(timeout) != std::future_status::ready) {
    asio::post(sdk_loop(), [probe] { probe->stop.cancel(); });
    // run_probe publishes its outcome after the disconnect, so a reply that came in time may show
    // up only during the grace, and it still counts as success. Other outcomes become the timeout
    // message. A future gives its value once, and no path here calls get twice.
    if (outcome.wait_for(kStopGrace) == std::future_status::ready && outcome.get().has_value())
      return {};
    return std::unexpected("no reply to the probe's ping within " +
                           std::to_string(timeout.count()) + " s");
  }
  return outcome.get();
}

}  // namespace tolvenmark::localnet
