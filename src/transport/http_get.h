// The plain HTTP GET the gateway directory is read with: one request, no
// redirects followed, a total time limit, the status and the whole body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tolvenmark::transport {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // Fails with the client's error text (no connection, TLS, time-out).
  virtual boost::asio::awaitable<std::expected<HttpAnswer, std::string>> get(
      std::string url,
      std::chrono::milliseconds limit) = 0;
};

// libcurl on a thread of its own per request; cancelling the awaiting
// coroutine aborts the transfer.
std::shared_ptr<HttpGetter> make_curl_getter();

}  // namespace tolvenmark::transport
