// Shared pieces of the chain-client and signer-fetcher tests: network details
// naming a key-generation contract, account addresses, a loop that runs one
// coroutine against loopback peers, and contract shares of the federation double.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/bech32.h"
#include "mixnet/bandwidth/orud.h"
#include "mixnet/network_defaults/network_details.h"
#include "support/bandwidth/books.h"
#include "support/chain/chain_node.h"

namespace tolvenmark::mixnet::bandwidth::testing {

// A bech32 account address of `bytes` bytes, all `fill`.
inline std::string account(std::string_view hrp, std::uint8_t fill = 7, std::size_t bytes = 32) {
  std::vector<std::uint8_t> raw(bytes, fill);
  auto groups = common::convert_bits(raw, 8, 5, true);
  return *common::bech32_encode(hrp, *groups);
}

inline network_defaults::ZelNetworkDetails details_with(
    std::optional<std::string> dkg = account("n", 9),
    std::string base_unit = "uzel",
    std::string rpc = "http://127.0.0.1:1/") {
  network_defaults::ZelNetworkDetails d;
  d.name = "testnet";
  d.chain = {"n", {base_unit, "zel", 6}, {"uoru", "oru", 6}};
  d.validators = {{std::move(rpc), std::nullopt}};
  for (std::size_t i = 0; i < 8; ++i)
    if (i != 2)
      d.chain_contracts.addresses[i] = account("n", static_cast<std::uint8_t>(i + 1));
  d.chain_contracts.addresses[8] = std::move(dkg);
  return d;
}

inline orud::RpcSettings quick_settings() {
  orud::RpcSettings s;
  s.connect_timeout = std::chrono::seconds(2);
  s.total_timeout = std::chrono::seconds(3);
  return s;
}

inline std::shared_ptr<const orud::OrudClient> chain_client(
    const test::chain::ChainNode& node,
    std::optional<std::string> dkg = account("n", 9)) {
  auto details = details_with(std::move(dkg), "uzel", node.url());
  auto client = orud::connect_from_network_details(details, quick_settings());
  if (!client)
    throw std::runtime_error(client.error().message());
  return *client;
}

// Runs `op` on `io` until it finishes; other work may stay behind.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e)
      out.emplace(std::move(v));
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  if (error)
    std::rethrow_exception(error);
  if (!done)
    throw std::runtime_error("operation did not finish");
  return std::move(*out);
}

// The share of signer `i` of the federation double, announcing `url`.
inline std::string federation_share(std::size_t i,
                                    const std::string& url,
                                    bool verified = true,
                                    std::uint64_t epoch = test_support::bandwidth::kEpoch) {
  const auto& signer = test_support::bandwidth::issued_wallet().federation.signers().at(i);
  return test::chain::share_json(signer.vk.to_bs58(), url, signer.index,
                                 account("n", static_cast<std::uint8_t>(40 + i), 20), epoch,
                                 verified);
}

}  // namespace tolvenmark::mixnet::bandwidth::testing
