/*
 * Answers the control requests of the local network: each request is matched by its target,
 * checked for its method and body, and turned into a call on the network or the chat model. The
 * work sits in control_answer, which needs no server and so can be called directly;
 * ControlEndpoint only puts it behind an HTTP server as the handler. State stays in the network
 * and the model, so every answer reads their current values.
 */
#include "localnet/control.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "localnet/chat_model.h"
#include "localnet/network.h"
#include "localnet/state_file.h"
#include "mixnet/packets/recipient.h"
#include "support/gateway/mix_gateway.h"

namespace tolvenmark::localnet {
namespace {

namespace http = test::http;
using Json = nlohmann::json;

http::CannedResponse text(unsigned status, std::string body) {
  return http::CannedResponse::with_body(status, "text/plain; charset=utf-8", body + "\n");
}

http::CannedResponse json(const Json& body) {
  return http::CannedResponse::with_body(200, "application/json", body.dump() + "\n");
}

// Bandwidth is a state of the gateways, the other switches belong to the model, so the two are
// merged here under one object.
Json switches(LocalNetwork& network, ChatModel& model) {
  Json out = model.switches();
  out["outOfBandwidth"] = network.out_of_bandwidth();
  return out;
}

// The "on" of a body {"on": true|false}; none when it is not one.
std::optional<bool> read_on(const std::string& body) {
  // Exceptions are off, so malformed text gives a discarded value, which is no object and falls
  // out at the next check.
  const Json j = Json::parse(body, nullptr, false);
  // Exactly one key is accepted: {"on": true, "x": 1} and {"on": 1} both give none. The contains
  // check must precede j["on"], since a const object may not be indexed by a missing key.
  if (!j.is_object() || j.size() != 1 || !j.contains("on") || !j["on"].is_boolean())
    return std::nullopt;
  return j["on"].get<bool>();
}

// Sums over all gateways. Without a chat server identity its count stays 0.
Json packet_counts(LocalNetwork& network, const std::optional<ClientIdentity>& chat_server) {
  std::size_t forwarded = 0;
  std::size_t delivered = 0;
  std::size_t from_chat_server = 0;
  for (std::size_t i = 0; i < network.gateway_count(); ++i) {
    auto& gateway = network.gateway(i);
    forwarded += gateway.forwarded();
    delivered += gateway.delivered();
    if (chat_server)
      from_chat_server += gateway.forwarded_from(*chat_server);
  }
  return Json{{"forwarded", forwarded}, {"delivered", delivered}, {"chatServer", from_chat_server}};
}

}  // namespace

std::optional<ClientIdentity> address_identity(const std::string& address) {
  auto recipient = mixnet::packets::Recipient::try_from_base58_string(address);
  if (!recipient)
    return std::nullopt;
  return recipient->identity().to_bytes();
}

http::CannedResponse control_answer(LocalNetwork& network,
                                    ChatModel& model,
                                    const http::RecordedRequest& request,
                                    const std::optional<ClientIdentity>& chat_server) {
  const std::string& target = request.target;
  if (target == "/packets") {
    if (request.method != "GET")
      return text(405, "use GET for /packets");
    return json(packet_counts(network, chat_server));
  }
  if (target == "/switches") {
    if (request.method != "GET")
      return text(405, "use GET for /switches");
    return json(switches(network, model));
  }
  constexpr std::string_view kSwitch = "/switch/";
  if (target.starts_with(kSwitch)) {
    if (request.method != "POST")
      return text(405, "use POST for " + target);
    const std::string name = target.substr(kSwitch.size());
    const auto on = read_on(request.body);
    if (!on)
      return text(400, "the body must be {\"on\": true} or {\"on\": false}");
    // The body was read first, so an unknown name with a bad body gets 400, and 404 only with a
    // good one.
    if (name == "overcharge")
      model.set_overcharge(*on);
    else if (name == "bad-share")
      model.set_bad_share(*on);
    else if (name == "out-of-bandwidth")
      network.set_out_of_bandwidth(*on);
    else if (name == "auto-pay")
      model.set_auto_pay(*on);
    else
      return text(
          404, "no switch \"" + name + "\": overcharge, bad-share, out-of-bandwidth or auto-pay");
    return json(switches(network, model));
  }
  constexpr std::string_view kInvoice = "/invoice/";
  constexpr std::string_view kPay = "/pay";
  // The size test keeps the id non-empty and stops the prefix and suffix from sharing a slash:
  // "/invoice/pay" has 12 characters against the 13 of both parts, so it falls through to 404.
  // "/invoice/a1/pay" has 15, leaving the 2 of "a1".
  if (target.starts_with(kInvoice) && target.ends_with(kPay) &&
      target.size() > kInvoice.size() + kPay.size()) {
    if (request.method != "POST")
      return text(405, "use POST for " + target);
    const std::string id =
        target.substr(kInvoice.size(), target.size() - kInvoice.size() - kPay.size());
    if (id.find('/') != std::string::npos)
      return text(400, "an invoice id holds no \"/\"");
    // A failed payment of an invoice the model knows is a conflict, 409; an unknown id is 404.
    if (auto failed = model.invoices().pay(id))
      return text(model.invoices().status(id) ? 409 : 404, *failed);
    return json(Json{{"invoiceId", id}, {"status", "paid"}});
  }
  return text(404, "no such control: " + request.method + " " + target);
}

ControlEndpoint::ControlEndpoint(LocalNetwork& network,
                                 ChatModel& model,
                                 std::optional<ClientIdentity> chat_server)
    : server_(std::make_unique<http::HttpServer>()) {
  // The network and the model are held by reference, the identity by copy.
  server_->set_handler([&network, &model, chat_server](const http::RecordedRequest& r) {
    return std::optional(control_answer(network, model, r, chat_server));
  });
}

ControlEndpoint::~ControlEndpoint() = default;

std::string ControlEndpoint::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::filesystem::path ControlEndpoint::write_address(const std::filesystem::path& state) const {
  return write_state_file(state, "control-address", url());
}

}  // namespace tolvenmark::localnet
