// DNS over TCP and TLS frames every message with a two-byte big-endian
// length (RFC 7766, 7858). The reader is a template so the fuzz target can
// feed it from a local socket instead of a TLS stream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/core.h>

#include <array>
#include <string>

#include "mixnet/directory_api/dns/internal.h"

namespace tolvenmark::mixnet::directory_api::dns::internal {

// A DNS message never exceeds the 16-bit length of its TCP framing.
inline constexpr std::size_t kMaxMessage = 65535;

inline std::unexpected<DnsError> io_error(std::string detail) {
  return std::unexpected(DnsError::of(DnsError::Kind::kIo, std::move(detail)));
}

// A cancelled step must end the coroutine as cancelled, not as an I/O error,
// so that a time-out is reported as one.
inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    throw boost::system::system_error(ec);
}

inline std::expected<Wire, DnsError> frame_message(const Wire& message) {
  if (message.size() > kMaxMessage)
    return io_error("query too long");
  Wire framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size()));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

// One framed message from the stream; a stream that ends inside the frame is
// an error, whatever follows the frame is left unread.
template <typename Stream>
boost::asio::awaitable<std::expected<Wire, DnsError>> read_framed(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 2> length{};
  auto [ec, n] =
      co_await asio::async_read(stream, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec)
    co_return io_error(fmt::format("read: {}", ec.message()));
  Wire reply((std::size_t{length[0]} << 8) | length[1]);
  std::tie(ec, n) =
      co_await asio::async_read(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec)
    co_return io_error(fmt::format("read: {}", ec.message()));
  co_return reply;
}

}  // namespace tolvenmark::mixnet::directory_api::dns::internal
