// The double's wss front: TLS terminated here, the plain bytes passed to the
// ws acceptor over loopback and back. Kept apart from the Beast session code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "support/gateway/gateway.h"

namespace tolvenmark::test::gateway {

struct FrontHooks {
  std::function<void()> on_accept;
  std::function<Fault()> fault;
  // Called with the hop's local port and the TLS server name before it connects.
  std::function<void(std::uint16_t, std::string)> register_hop;
  boost::asio::ip::tcp::endpoint inner;
};

boost::asio::awaitable<void> serve_tls_front(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ssl::context& tls,
                                             FrontHooks hooks);

}  // namespace tolvenmark::test::gateway
