// A loopback HTTP(S) double: canned responses by path, faults (refuse, reset,
// stall, truncate, close), and a record of every request with the address it
// reached, its Host header and the TLS server name. Runs on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/test_ca.h"

namespace tolvenmark::test::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Fault {
  kNone,
  kReset,     // read the request, then reset the connection (RST)
  kStall,     // read the request and never answer
  kTruncate,  // announce declared_length, send the body (shorter), close
  kClose,     // read the request, close without a byte
};

struct CannedResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  Fault fault = Fault::kNone;
  std::size_t declared_length = 0;  // kTruncate
  // No Content-Length: the body ends when the connection closes.
  bool close_delimited = false;

  static CannedResponse with_body(unsigned status, std::string content_type, std::string body);
  static CannedResponse failing(Fault fault);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string local_address;  // the listening address it reached
  bool tls = false;
  std::string sni;  // TLS server name, empty when none
  Headers headers;  // names lower-case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct ServerOptions {
  // Every address listens on the same port.
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::optional<ServerIdentity> tls = {};  // serves HTTPS when given
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // A request target with a query matches exactly first, then its path alone.
  void route(std::string target, CannedResponse response);
  // For unrouted targets; by default a 404 with a short text body.
  void set_fallback(CannedResponse response);
  // Asked first, on the server's thread, for answers that depend on the request;
  // no answer falls back to the routes.
  using Handler = std::function<std::optional<CannedResponse>(const RecordedRequest&)>;
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A port on `address` that nothing listens on (connections are refused).
std::uint16_t unused_port(const std::string& address = "127.0.0.1");

}  // namespace tolvenmark::test::http
