// A loop on the test thread under virtual time, for the gateway client's
// tests against the loopback gateway.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/gateway_client/packet_router.h"
#include "mixnet/packets/keys.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "support/filled_keys.h"
#include "support/tls/test_ca.h"

namespace tolvenmark::mixnet::gateway_client::testing {

namespace asio = boost::asio;
namespace dns = directory_api::dns;
using tolvenmark::testing::seed;

// The key the gateway doubles share with the client, fixed so that they can
// check requests and seal frames with their own code.
inline std::array<std::uint8_t, 32> fixed_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

inline const test::tls::TestCa& test_ca() {
  static const test::tls::TestCa ca;
  return ca;
}

class LoopTest : public ::testing::Test {
 protected:
  // Results need no default value: they travel wrapped.
  template <typename T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  template <typename T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, wrapped(std::move(op)),
                   [out, this](std::exception_ptr e, std::optional<T> v) {
                     if (e)
                       failure_ = e;
                     else
                       *out = std::move(v);
                   });
    return out;
  }

  // Runs the loop until `done`; real time only bounds a hung test.
  bool drive(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
      if (std::chrono::steady_clock::now() > end)
        return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Lets the loop run for a while of real time.
  void spin(std::chrono::milliseconds d) { drive([] { return false; }, d); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    auto r = start(std::move(op));
    if (!drive([&] { return r->has_value(); }))
      throw std::runtime_error("operation did not finish");
    return std::move(**r);
  }

  void advance(runtime::Duration d) {
    clock_.advance(d, [&] {
      io_.restart();
      io_.poll();
    });
  }

  // A resolver that answers from `table` only.
  std::function<dns::DnsResolver()> table_resolver(dns::StaticTable table) {
    dns::Settings s;
    s.providers = {};
    s.static_addrs = std::move(table);
    s.clock = &clock_;
    auto resolver = dns::DnsResolver::with_settings(std::move(s));
    return [resolver] { return resolver; };
  }

  std::string write_temp(const std::string& name, const std::string& text) {
    std::string path = ::testing::TempDir() + "tolvenmark-gw-" + std::to_string(::getpid()) + "-" +
                       name;
    std::ofstream(path) << text;
    temp_files_.push_back(path);
    return path;
  }

  ~LoopTest() override {
    for (const auto& p : temp_files_)
      std::remove(p.c_str());
  }

  asio::io_context io_;
  runtime::VirtualClock clock_;
  std::exception_ptr failure_;
  std::vector<std::string> temp_files_;
};

// A loop whose clients route what they receive into channels the test reads:
// acknowledgements and messages apart.
class RoutedLoopTest : public LoopTest {
 protected:
  RoutedLoopTest() {
    auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
    auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
    ack_rx_.emplace(std::move(ack_rx));
    msg_rx_.emplace(std::move(msg_rx));
    ack_tx_.emplace(std::move(ack_tx));
    msg_tx_.emplace(std::move(msg_tx));
  }

  // A client's identity key pair from the seed of `v`.
  std::shared_ptr<const packets::ed25519::KeyPair> identity(std::uint8_t v = 5) const {
    return std::make_shared<const packets::ed25519::KeyPair>(
        packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(seed(v)), 0));
  }

  task::ShutdownToken token_;
  std::optional<runtime::Receiver<PacketBatch>> ack_rx_, msg_rx_;
  std::optional<PacketSender> ack_tx_, msg_tx_;
};

}  // namespace tolvenmark::mixnet::gateway_client::testing
