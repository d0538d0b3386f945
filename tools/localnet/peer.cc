/*
 * Bridges a blocking caller to coroutines on the SDK's loop: connecting, requesting and leaving
 * each spawn one there, and the calling thread waits on a future for its outcome, up to a time
 * limit. The coroutines hold the client and its identity through a shared state object, so one
 * that outlasts its caller's wait still has valid data. A request needs a finished connect, and
 * requests must run one after another, because each consumes whatever messages arrive.
 */
#include "localnet/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <future>
#include <stdexcept>

#include "crypto/rng.h"
#include "localnet/local_client.h"
#include "localnet/network.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sdk/mixnet_client.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::localnet {

namespace asio = boost::asio;
namespace sdk = mixnet::sdk;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Bounds two waits: the destructor's for the disconnect, and a timed-out request's for its
// coroutine to end.
constexpr auto kStopGrace = 15s;

}  // namespace

struct Peer::State {
  // Null until connect() succeeds, and again once leave() has moved it out.
  std::unique_ptr<sdk::MixnetClient> client;
  std::array<std::uint8_t, 32> identity{};
};

namespace {

using Connected = std::promise<std::string>;  // empty text: connected

asio::awaitable<void> connect(std::shared_ptr<Peer::State> s,
                              std::unique_ptr<sdk::DisconnectedMixnetClient> disconnected,
                              std::shared_ptr<Connected> done) {
  auto connecting = sdk::DisconnectedMixnetClient::connect_to_mixnet(std::move(disconnected));
  auto up = co_await std::move(connecting);
  if (!up) {
    done->set_value("the client cannot connect: " + up.error().message());
    co_return;
  }
  s->client = std::move(*up);
  // Stored before the promise is set, which hands it over to the constructor's thread; identity()
  // can then read it without a lock.
  s->identity = s->client->identity_keys()->public_key().to_bytes();
  done->set_value("");
}

// Sets `done` even when there is no client, so the waiting destructor does not sit out its whole
// grace.
asio::awaitable<void> leave(std::shared_ptr<Peer::State> s,
                            std::shared_ptr<std::promise<void>> done) {
  if (s->client) {
    auto leaving = sdk::MixnetClient::disconnect(std::move(s->client));
    co_await std::move(leaving);
  }
  done->set_value();
}

// Owned by both request() and its coroutine, so either may finish first.
struct Exchange {
  mixnet::task::ShutdownToken stop;
  std::promise<std::expected<std::chrono::nanoseconds, std::string>> outcome;
};

asio::awaitable<void> exchange(std::shared_ptr<Peer::State> s,
                               std::shared_ptr<Exchange> x,
                               mixnet::packets::Recipient server,
                               common::Bytes request,
                               std::string id,
                               std::uint32_t surbs) {
  // Taken before the send, so the result includes handing the request over, but not the wait for
  // the loop to start this coroutine.
  const auto start = std::chrono::steady_clock::now();
  auto sending = s->client->send_message(std::move(server), std::move(request),
                                         sdk::ReplyOption::surbs(surbs));
  if (auto sent = co_await std::move(sending); !sent) {
    x->outcome.set_value(std::unexpected("the request cannot be sent: " + sent.error().message()));
    co_return;
  }
  for (;;) {
    auto waiting = s->client->wait_for_messages();
    auto batch = co_await x->stop.run_until_cancelled(std::move(waiting));
    // The outer value is empty after a cancel, the inner one when the client gives no batch.
    // Either ends the exchange, so the loop cannot spin.
    if (!batch || !*batch) {
      x->outcome.set_value(std::unexpected("no reply with id " + id + " came back"));
      co_return;
    }
    for (const auto& m : **batch) {
      // Parsing without exceptions turns text that is not JSON into a discarded value, which is no
      // object and is passed over. Replies with another id are dropped too, such as a late answer
      // to an earlier request. The id must be a JSON string: 7 does not match "7".
      const auto reply = Json::parse(m.message.begin(), m.message.end(), nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == id) {
        x->outcome.set_value(std::chrono::steady_clock::now() - start);
        co_return;
      }
    }
  }
}

}  // namespace

Peer::Peer(LocalNetwork& network, sdk::DebugConfig debug, std::chrono::seconds connect_timeout)
    : state_(std::make_shared<State>()) {
  auto done = std::make_shared<Connected>();
  auto connected = done->get_future();
  asio::co_spawn(sdk_loop(),
                 connect(state_,
                         make_client(details_of(network), std::move(debug), first_gateway(network),
                                     crypto::os_rng()),
                         done),
                 asio::detached);
  if (connected.wait_for(connect_timeout) != std::future_status::ready)
    throw std::runtime_error("the client did not connect within " +
                             std::to_string(connect_timeout.count()) + " s");
  // Ready only means the attempt ended; the text tells whether it succeeded.
  if (auto failure = connected.get(); !failure.empty())
    throw std::runtime_error(failure);
}

// Blocks for up to kStopGrace, so destroy a Peer outside the loop, whose thread has the disconnect
// to run.
Peer::~Peer() {
  auto done = std::make_shared<std::promise<void>>();
  auto left = done->get_future();
  asio::co_spawn(sdk_loop(), leave(state_, done), asio::detached);
  (void)left.wait_for(kStopGrace);
}

std::array<std::uint8_t, 32> Peer::identity() const {
  return state_->identity;
}

std::expected<std::chrono::nanoseconds, std::string> Peer::request(const std::string& server,
                                                                   const std::string& request,
                                                                   const std::string& id,
                                                                   std::uint32_t surbs,
                                                                   std::chrono::seconds timeout) {
  auto recipient = mixnet::packets::Recipient::try_from_base58_string(server);
  if (!recipient)
    return std::unexpected("the server address " + server + " does not parse");
  auto x = std::make_shared<Exchange>();
  auto outcome = x->outcome.get_future();
  asio::co_spawn(sdk_loop(),
                 exchange(state_, x, std::move(*recipient),
                          common::Bytes(request.begin(), request.end()), id, surbs),
                 asio::detached);
  // The cancel is posted so that the token is used on the loop. The second wait lets the coroutine
  // stop reading messages before the caller sends another request; with a timeout of 60 s the call
  // can thus take 75 s. A reply that arrives during that wait still counts as a timeout.
  if (outcome.wait_for(timeout) != std::future_status::ready) {
    asio::post(sdk_loop(), [x] { x->stop.cancel(); });
    (void)outcome.wait_for(kStopGrace);
    return std::unexpected("no reply with id " + id + " within " + std::to_string(timeout.count()) +
                           " s");
  }
  return outcome.get();
}

// The fields keep the order in which they are set here, because Json is the ordered kind. `id`
// must be the one passed to Peer::request(), and `text` must be valid UTF-8, or dump() throws.
std::string free_chat_request(const std::string& id, const std::string& text) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "chat";
  r["id"] = id;
  r["model"] = "test-model";
  r["messages"] = Json::array({Json{{"role", "user"}, {"content", text}}});
  r["stream"] = false;
  r["chunkedImages"] = true;
  r["app"] = "0.0.0";
  return r.dump();
}

}  // namespace tolvenmark::localnet
