// A loopback entry gateway for the gateway client's tests: WebSocket on ws
// and wss (certificate from the test authority) on 127.0.0.1, with fault
// scripts for every stage of the connection. Written from the gateway's side;
// it never calls the client's code. What the gateway says is decided by a
// handler (see protocol.h for the gateway protocol's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tls/test_ca.h"

namespace tolvenmark::test::gateway {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  bool text = true;
  std::string payload;  // the text, or the binary bytes
};

enum class Fault {
  kNone,
  kSilentAfterAccept,  // TCP accepted, then nothing
  kSilentAfterTls,     // wss: TLS completed, the upgrade never answered
  kRefuseUpgrade,      // the upgrade answered with 403
  kStopReading,        // after the upgrade nothing is read any more
  kCloseAfterUpgrade,  // the closing handshake right after the upgrade
  kResetAfterUpgrade,  // a TCP reset right after the upgrade
};

struct UpgradeRecord {
  std::string target;
  bool tls = false;
  std::string sni;            // TLS server name, empty when none was sent
  Headers headers;            // names lower-case
  std::string local_address;  // the listening address the client reached
  std::optional<std::string> header(const std::string& name) const;
};

// One accepted WebSocket. Thread-safe; calls after the socket went away do
// nothing.
class Session {
 public:
  struct State;
  explicit Session(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void send_text(std::string text);
  void send_binary(Bytes data);
  void send_ping();
  // The closing handshake.
  void close();
  // A TCP reset, no closing handshake.
  void reset();
  // Stops reading; what the client writes piles up in the socket buffers.
  void stop_reading();
  std::size_t index() const;
  // The client's TCP port, which tells its segments apart on the wire.
  std::uint16_t remote_port() const;
  // False once the socket closed or failed.
  bool alive() const;

 private:
  std::shared_ptr<State> state_;
};

// Called on the double's thread for each frame a session receives.
using Handler = std::function<void(Session& session, const Frame& frame)>;

struct GatewayOptions {
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::optional<tls::ServerIdentity> tls;  // also serves wss when given
  // Small socket buffers make a reader that stops reading felt quickly.
  std::optional<int> receive_buffer;
  // Fixed ports; 0 picks free ones.
  std::uint16_t ws_port = 0;
  std::uint16_t wss_port = 0;
};

class GatewayDouble {
 public:
  explicit GatewayDouble(GatewayOptions options = {});
  ~GatewayDouble();
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;

  // Stops the double's thread (the destructor does it too); sessions kept
  // elsewhere must go before the double does.
  void stop();

  std::uint16_t ws_port() const;
  std::uint16_t wss_port() const;
  std::string ws_url(const std::string& host = "127.0.0.1", const std::string& path = "/") const;
  std::string wss_url(const std::string& host = "localhost", const std::string& path = "/") const;

  void set_fault(Fault fault);
  // The next `count` connections get `fault`; later ones the one set before.
  void set_fault_for_next(Fault fault, std::size_t count);
  void set_handler(Handler handler);

  // TCP connections accepted from clients on either port.
  std::size_t accepted() const;
  std::vector<UpgradeRecord> upgrades() const;
  // Frames received on every session, in arrival order.
  std::vector<Frame> received() const;
  // The latest session, waiting up to 10 s of real time for one.
  std::optional<Session> latest_session() const;
  // Waits up to 10 s of real time until `pred` holds over the received frames.
  bool wait_for(const std::function<bool(const std::vector<Frame>&)>& pred) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

// A listener whose accept queue is full, so new SYNs are dropped: a connect
// to it neither succeeds nor fails until the client gives up.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~FullBacklog();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace tolvenmark::test::gateway
