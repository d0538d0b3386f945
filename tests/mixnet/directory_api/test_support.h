// Shared pieces of the directory client tests: a record type, a fake resolver
// for the loopback names, and a loop that runs one coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <optional>

#include "common/json_reader.h"
#include "mixnet/directory_api/directory_api.h"

namespace tolvenmark::mixnet::directory_api::testing {

namespace asio = boost::asio;

struct Sample {
  std::uint32_t id = 0;
  std::string name;

  static std::expected<Sample, common::JsonError> from_json(common::JsonView v) {
    auto rec = common::JsonRecord::open(v, {{"id"}, {"name"}}, common::RecordForm::kObjectOnly,
                                        "struct Sample");
    if (!rec)
      return std::unexpected(rec.error());
    auto id = rec->require(0);
    if (!id)
      return std::unexpected(id.error());
    auto id_value = id->as_u32();
    if (!id_value)
      return std::unexpected(id_value.error());
    auto name = rec->require(1);
    if (!name)
      return std::unexpected(name.error());
    auto name_value = name->as_string();
    if (!name_value)
      return std::unexpected(name_value.error());
    return Sample{*id_value, std::string(*name_value)};
  }

  static common::CodecResult<Sample> from_codec(common::CodecReader& r) {
    auto id = r.read_u32();
    if (!id)
      return std::unexpected(id.error());
    auto name = r.read_string();
    if (!name)
      return std::unexpected(name.error());
    return Sample{*id, std::string(*name)};
  }
};

// Loopback names: a, api -> 127.0.0.1; b, front1 -> 127.0.0.2; c, front2 -> 127.0.0.3.
// nx.test answers NXDOMAIN, servfail.test SERVFAIL.
inline ResolveFn fake_resolver() {
  return [](std::string host)
             -> asio::awaitable<std::expected<std::vector<IpAddress>, dns::ResolveError>> {
    static const std::map<std::string, std::string> table = {
        {"a.test", "127.0.0.1"},      {"api.test", "127.0.0.1"}, {"b.test", "127.0.0.2"},
        {"front1.test", "127.0.0.2"}, {"c.test", "127.0.0.3"},   {"front2.test", "127.0.0.3"}};
    if (host == "nx.test")
      co_return std::unexpected(
          dns::ResolveError::resolver(dns::DnsError::no_records("nx.test. A", 3)));
    if (host == "servfail.test")
      co_return std::unexpected(
          dns::ResolveError::resolver(dns::DnsError::no_records("servfail.test. A", 2)));
    auto it = table.find(host);
    if (it == table.end())
      co_return std::unexpected(dns::ResolveError::static_lookup_miss());
    co_return std::vector<IpAddress>{asio::ip::make_address(it->second)};
  };
}

// Runs `op` on `io` until it finishes (other work, such as idle connections, may
// stay behind).
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e)
      out.emplace(std::move(v));
    done = true;
  });
  io.restart();
  while (!done)
    io.run_one();
  if (error)
    std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace tolvenmark::mixnet::directory_api::testing
