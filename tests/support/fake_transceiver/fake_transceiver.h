// A scripted gateway transceiver for tests and benchmarks: sends succeed or
// fail as scripted, can be held until the test releases them, and are
// recorded in the order they arrive. Its state is shared, so the test keeps
// a handle while the mix traffic controller owns the transceiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mixnet/client_core/gateway_transceiver.h"
#include "mixnet/packets/keys.h"
#include "runtime/sync.h"

namespace tolvenmark::testing {

// Stand-ins for the gateway link's types.
struct FakeClientRequest {
  std::string name;
};
struct FakeClientRequestError {
  std::string text;
  std::string message() const { return text; }
};
struct FakePacketRouter {
  int id = 0;
};
// The default link, which lets tests use FakeTransceiver without real gateway types.
struct FakeLink {
  using ClientRequest = FakeClientRequest;
  using ClientRequestError = FakeClientRequestError;
  using PacketRouter = FakePacketRouter;
};

// What a failed scripted send carries.
struct FakeSendError {
  // Comes back to the caller wrapped in an ErasedGatewayError.
  std::string text;
  std::string message() const { return text; }
};

enum class FakeCall { kSendMixPacket, kBatchSendMixPackets, kSendClientRequest };

struct FakeCallRecord {
  FakeCall call;
  // Counts the packets of failed calls too, and is 0 for client requests.
  std::size_t packets = 0;  // the packets the call carried
};

template <mixnet::client_core::GatewayLink L = FakeLink>
class FakeTransceiver final : public mixnet::client_core::GatewayTransceiver<L> {
 public:
  using Base = mixnet::client_core::GatewayTransceiver<L>;
  using typename Base::ClientRequest;
  using typename Base::ClientRequestResult;
  using SendResult = mixnet::client_core::SendResult;

  // Shared by the test, the transceiver and each running call. Calls keep their own shared_ptr, so
  // a held one remains valid after the transceiver is destroyed. Code that touches the fields
  // directly has to hold the mutex; the methods below lock it themselves.
  struct State {
    mutable std::mutex mutex;
    // Outcomes of the next packet sends, oldest first: none is a success, a
    // text a failure. Once empty, every send succeeds.
    std::deque<std::optional<std::string>> send_script;
    // The same scheme for client requests, with a ready-made error in place of a text. The two
    // scripts are consumed independently.
    std::deque<std::optional<typename L::ClientRequestError>> request_script;
    // Not used up like the scripts: while set, every set_packet_router() call fails.
    std::optional<std::string> router_failure;
    // While set, every call waits for one `release()` before it completes.
    bool hold = false;
    // Starts without permits, so the first held call waits for a release().
    runtime::Semaphore gate{0};

    // A held call is added only after passing the gate; until then it shows in started alone.
    std::vector<FakeCallRecord> calls;  // in arrival order
    std::vector<ClientRequest> requests;
    std::vector<typename L::PacketRouter> routers;
    // Counts packets of successful sends only.
    std::size_t packets_sent = 0;
    std::size_t started = 0;  // calls that began, held ones included
    // When false, sent packets are counted and then discarded.
    bool keep_packets = false;
    std::vector<mixnet::packets::MixPacket> packets;

    // Appends to what is already scripted: script_failures(2, "x") followed by script_successes(1)
    // makes two sends fail and the third succeed, as do all after it.
    void script_failures(std::size_t n, const std::string& text) {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < n; ++i)
        send_script.emplace_back(text);
    }
    void script_successes(std::size_t n) {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < n; ++i)
        send_script.emplace_back(std::nullopt);
    }
    // Read once, when a call begins. Calls already waiting still need a release() after holding is
    // turned off.
    void set_hold(bool on) {
      std::lock_guard lock(mutex);
      hold = on;
    }
    void release(std::size_t n = 1) { gate.add_permits(n); }
    std::vector<FakeCallRecord> call_log() const {
      std::lock_guard lock(mutex);
      return calls;
    }
    std::size_t started_calls() const {
      std::lock_guard lock(mutex);
      return started;
    }
    std::size_t sent_packets() const {
      std::lock_guard lock(mutex);
      return packets_sent;
    }
  };

  explicit FakeTransceiver(mixnet::packets::ed25519::PublicKey identity,
                           std::optional<std::int32_t> fd = std::nullopt)
      : state_(std::make_shared<State>()), identity_(identity), fd_(fd) {}

  std::shared_ptr<State> state() const { return state_; }

  // Not a coroutine itself: it passes a copy of state_ into deliver(), whose frame therefore
  // doesn't depend on this object. A single packet takes the batch path and differs only in the
  // recorded kind.
  boost::asio::awaitable<SendResult> send_mix_packet(mixnet::packets::MixPacket packet) override {
    std::vector<mixnet::packets::MixPacket> one;
    one.push_back(std::move(packet));
    return deliver(state_, FakeCall::kSendMixPacket, std::move(one));
  }
  boost::asio::awaitable<SendResult> batch_send_mix_packets(
      std::vector<mixnet::packets::MixPacket> packets) override {
    return deliver(state_, FakeCall::kBatchSendMixPackets, std::move(packets));
  }
  // Completes at once: it ignores hold and appears in neither started nor calls.
  SendResult set_packet_router(typename L::PacketRouter router) override {
    std::lock_guard lock(state_->mutex);
    if (state_->router_failure)
      return std::unexpected(
          mixnet::client_core::ErasedGatewayError(FakeSendError{*state_->router_failure}));
    state_->routers.push_back(std::move(router));
    return {};
  }
  mixnet::packets::ed25519::PublicKey gateway_identity() const override { return identity_; }
  std::optional<std::int32_t> ws_fd() const override { return fd_; }
  boost::asio::awaitable<ClientRequestResult> send_client_request(ClientRequest request) override {
    return deliver_request(state_, std::move(request));
  }

 private:
  // Counts the call and reads hold under one lock; the result tells the caller whether to wait at
  // the gate.
  static bool begin(State& s) {
    std::lock_guard lock(s.mutex);
    ++s.started;
    return s.hold;
  }

  // Each release lets exactly one held call through.
  static boost::asio::awaitable<void> pass_gate(State& s) {
    // Forgetting the permit uses it up. Otherwise it would return to the gate when it goes out of
    // scope and let a second call through.
    auto permit = co_await s.gate.acquire(1);
    if (permit)
      permit->forget();
  }

  static boost::asio::awaitable<SendResult> deliver(std::shared_ptr<State> s,
                                                    FakeCall call,
                                                    std::vector<mixnet::packets::MixPacket> packets) {
    // The awaitable is lazy, so a call counts as started when it is awaited, not when it is
    // created.
    if (begin(*s))
      co_await pass_gate(*s);
    // Locked only after the last suspension, so a held call never blocks the test's access to the
    // state.
    std::lock_guard lock(s->mutex);
    s->calls.push_back(FakeCallRecord{call, packets.size()});
    std::optional<std::string> failure;
    // The outcome is taken after the gate, so held calls use up the script in the order they are
    // let through.
    if (!s->send_script.empty()) {
      failure = std::move(s->send_script.front());
      s->send_script.pop_front();
    }
    // A failed batch of 3 leaves a call record with 3 packets, but packets_sent and packets stay
    // as they were.
    if (failure)
      co_return std::unexpected(mixnet::client_core::ErasedGatewayError(FakeSendError{*failure}));
    s->packets_sent += packets.size();
    if (s->keep_packets)
      for (auto& p : packets)
        s->packets.push_back(std::move(p));
    co_return SendResult{};
  }

  static boost::asio::awaitable<ClientRequestResult> deliver_request(std::shared_ptr<State> s,
                                                                     ClientRequest request) {
    if (begin(*s))
      co_await pass_gate(*s);
    std::lock_guard lock(s->mutex);
    s->calls.push_back(FakeCallRecord{FakeCall::kSendClientRequest, 0});
    // Stored before the outcome is looked at, so requests that fail are listed too.
    s->requests.push_back(std::move(request));
    if (!s->request_script.empty()) {
      // Moved out first, because pop_front() destroys the element.
      auto outcome = std::move(s->request_script.front());
      s->request_script.pop_front();
      if (outcome)
        co_return std::unexpected(std::move(*outcome));
    }
    co_return ClientRequestResult{};
  }

  std::shared_ptr<State> state_;
  mixnet::packets::ed25519::PublicKey identity_;
  std::optional<std::int32_t> fd_;
};

}  // namespace tolvenmark::testing
