// The local network's control endpoint: plain HTTP on 127.0.0.1 at a port
// the OS picks, for tests and developers to flip the switches and pay
// invoices.
//   GET  /switches                 {"overcharge", "badShare", "outOfBandwidth", "autoPay"}
//   POST /switch/NAME  {"on": b}   NAME: overcharge, bad-share, out-of-bandwidth, auto-pay
//   POST /invoice/ID/pay           marks the invoice paid, crediting its entitlement
//   GET  /packets                  {"forwarded", "delivered", "chatServer"}: packets the
//                                  gateways took from clients so far, payloads they delivered,
//                                  and how many of the taken came from the chat server
// A request it cannot read is answered 400 with a text saying why.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/http/http_server.h"

namespace tolvenmark::localnet {

class LocalNetwork;
class ChatModel;

using ClientIdentity = std::array<std::uint8_t, 32>;

// The answer to one control request. `chat_server` is the chat server's
// identity key, so that the packet counts can tell its packets apart.
test::http::CannedResponse control_answer(LocalNetwork& network,
                                          ChatModel& model,
                                          const test::http::RecordedRequest& request,
                                          const std::optional<ClientIdentity>& chat_server = {});

// The identity key of a base58 mix-network address; none when it is not one.
std::optional<ClientIdentity> address_identity(const std::string& address);

class ControlEndpoint {
 public:
  // Both must outlive the endpoint.
  ControlEndpoint(LocalNetwork& network,
                  ChatModel& model,
                  std::optional<ClientIdentity> chat_server = {});
  ~ControlEndpoint();
  ControlEndpoint(const ControlEndpoint&) = delete;
  ControlEndpoint& operator=(const ControlEndpoint&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Writes the url as "control-address" in the state folder; gives the path.
  std::filesystem::path write_address(const std::filesystem::path& state) const;

 private:
  std::unique_ptr<test::http::HttpServer> server_;
};

}  // namespace tolvenmark::localnet
