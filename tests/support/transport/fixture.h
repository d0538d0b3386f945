// A transport over the in-memory mix network and chat server, with a gateway
// directory served from memory, all on one thread and a virtual clock.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base58.h"
#include "crypto/ed25519.h"
#include "runtime/harness.h"
#include "runtime/time.h"
#include "support/chat_server/chat_server.h"
#include "support/fake_mixnet/fake_mixnet.h"
#include "support/gateway_directory/described_node.h"
#include "transport/transport.h"

namespace tolvenmark::transport::testing {

namespace asio = boost::asio;
using tolvenmark::testing::ChatServer;
using tolvenmark::testing::FakeMixnet;
using tolvenmark::testing::ReplyMode;

// Base58 of a valid Ed25519 public key from a fixed seed.
inline std::string identity(std::uint8_t fill) {
  // The seed is one byte repeated 32 times, so a given fill yields the same identity in every test
  // and different fills give different ones.
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return common::base58_encode(crypto::ed25519::public_key_from_seed(seed));
}

// Joins the parts as identity.key@gateway, with its own fills 0x51 and 0x52, so neither identity
// matches the gateways 0x61 and 0x62 listed by the fixture.
inline std::string server_address() {
  common::Bytes enc(32, 0x22);
  return identity(0x51) + "." + common::base58_encode(enc) + "@" + identity(0x52);
}

// GET answers by URL; every request is counted, an optional delay on the
// virtual clock comes first.
class MemoryHttp final : public HttpGetter {
 public:
  explicit MemoryHttp(runtime::Clock& clock) : clock_(clock) {}
  struct Canned {
    // When set, get() returns this error and ignores the status and body.
    std::optional<std::string> error;
    std::uint16_t status = 200;
    std::string body;
  };
  void answer(const std::string& url, std::uint16_t status, std::string body) {
    // Assigning replaces an earlier answer for the URL, which lets a test override the listings
    // the Fixture constructor installs.
    canned_[url] = Canned{std::nullopt, status, std::move(body)};
  }
  void fail(const std::string& url, std::string error) { canned_[url] = Canned{error, 0, ""}; }
  void set_delay(runtime::Duration d) { delay_ = d; }
  int requests(const std::string& url) const {
    auto it = counts_.find(url);
    return it == counts_.end() ? 0 : it->second;
  }

  asio::awaitable<std::expected<HttpAnswer, std::string>> get(std::string url,
                                                              std::chrono::milliseconds) override {
    // Counted before the delay and the lookup, so failed and abandoned requests count too.
    ++counts_[url];
    if (delay_.count() > 0)
      co_await runtime::sleep(clock_, delay_);
    // The lookup follows the delay, so an answer changed while a request waits is the one it gets.
    // A URL with no answer looks like a failed connection, not a 404.
    auto it = canned_.find(url);
    if (it == canned_.end())
      co_return std::unexpected(std::string("Couldn't connect to server"));
    if (it->second.error)
      co_return std::unexpected(*it->second.error);
    co_return HttpAnswer{it->second.status, it->second.body};
  }

 private:
  runtime::Clock& clock_;
  runtime::Duration delay_{};
  std::map<std::string, Canned> canned_;
  std::map<std::string, int> counts_;
};

inline const DirectoryOrigins kOrigins{"http://nodes.test", "http://status.test"};
inline const std::string kNodesUrl = "http://nodes.test/api/v1/zel-nodes/described";
inline const std::string kStatusUrl = "http://status.test/dvpn/v1/directory/gateways/entry";

// One described node of the node directory's listing.
inline constexpr auto node = &tolvenmark::testing::described_node<Json>;

class Fixture : public runtime::testing::Harness {
 public:
  // Gateway 0x62 has no host name and no country in the node listing. Its country CH and the name
  // "Second" come only from the status listing, so a test that breaks that source loses both.
  Fixture() {
    // Two entry gateways; the first one is the only random candidate.
    Json nodes = {
        {"data", Json::array({node(identity(0x61), "DE", "gw1.example", {"192.0.2.1"}, true),
                              node(identity(0x62), "", std::nullopt, {"192.0.2.2"}, true)})}};
    http->answer(kNodesUrl, 200, nodes.dump());
    http->answer(kStatusUrl, 200,
                 Json::array({{{"identity_key", identity(0x62)},
                               {"name", " Second "},
                               {"location", {{"two_letter_iso_country_code", " ch "}}}}})
                     .dump());
  }

  // Built on the first call, so a test can script the network and the HTTP answers beforehand.
  // Later calls return the same transport with its cache and client slot.
  Transport& t() {
    if (!transport_) {
      TransportOptions o;
      o.clock = &clock;
      o.factory = net->factory();
      o.http = http;
      o.origins = kOrigins;
      o.pick = [](std::size_t) { return std::size_t{0}; };
      transport_ = std::make_unique<Transport>(std::move(o));
      transport_->set_progress_sink([this](std::string_view s, std::string_view d) {
        // Stored as "phase" or "phase:detail", for example "ready" or "gateway:DE · gw1.example".
        phases.push_back(d.empty() ? std::string(s) : std::string(s) + ":" + std::string(d));
      });
    }
    return *transport_;
  }

  // Starts `a`; the slot fills when it returns.
  template <typename T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    // The lambda captures nothing and takes its state as parameters, because parameters are kept
    // in the coroutine frame while captures would die with the temporary closure.
    start([](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    }(std::move(a), out));
    return out;
  }
  // Runs `a` to its end without moving time.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto r = spawn(std::move(a));
    settle();
    // Work that needs the clock to move, such as a delayed connect, ends up here; start it with
    // spawn() and advance the clock instead.
    if (!*r)
      throw std::runtime_error("still waiting");
    return std::move(**r);
  }
  void run(asio::awaitable<void> a) {
    auto done = start(std::move(a));
    settle();
    if (!*done)
      throw std::runtime_error("still waiting");
  }

  // Looks at the slot itself under its lock, which tests check separately from the connected()
  // flag.
  bool slot_filled() {
    return run([](Transport& t) -> asio::awaitable<bool> {
      auto slot = co_await t.lock_client_slot();
      co_return *slot != nullptr;
    }(t()));
  }

  // Declared before the network, which is given its address. The transport comes last, so it is
  // destroyed before the phases its progress sink writes to.
  ChatServer server;
  std::shared_ptr<FakeMixnet> net = FakeMixnet::create(clock, &server);
  std::shared_ptr<MemoryHttp> http = std::make_shared<MemoryHttp>(clock);
  std::vector<std::string> phases;

 private:
  std::unique_ptr<Transport> transport_;
};

}  // namespace tolvenmark::transport::testing
