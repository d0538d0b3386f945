// DNS over TLS as the resolver reads it, with the TLS layer left out: the
// peer's bytes arrive on a local socket, the two-byte framing is read, and
// the message inside is checked against the question we asked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_input.h"
#include "mixnet/directory_api/dns/framing.h"

using namespace tolvenmark;
namespace asio = boost::asio;
namespace dns = tolvenmark::mixnet::directory_api::dns::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static const std::string fqdn = *dns::absolute_name("Example.org");
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  asio::write(theirs, asio::buffer(data, size));
  theirs.shutdown(asio::socket_base::shutdown_send);

  std::optional<std::expected<dns::Wire, mixnet::directory_api::dns::DnsError>> read;
  asio::co_spawn(io, dns::read_framed(ours), [&](std::exception_ptr e, auto r) {
    if (e)
      fuzz::fail();  // an escaped exception, not an error value
    read.emplace(std::move(r));
  });
  io.restart();
  io.run();
  if (!read)
    fuzz::fail();
  if (!*read)
    return 0;
  const std::size_t framed = (size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0);
  if ((*read)->size() != framed)
    fuzz::fail();
  (void)dns::parse_answer(**read, 0x1234, fqdn, dns::kTypeA);
  return 0;
}
