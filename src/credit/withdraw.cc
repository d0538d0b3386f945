// The ticket-book withdrawal.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/withdraw.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "account/account.h"
#include "common/rand_hex.h"
#include "credit/coconut.h"
#include "credit/federation.h"
#include "credit/trust.h"
#include "transport/transport.h"

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;
using Result = std::expected<Purse, std::string>;

std::uint32_t unix_now(const transport::Transport& t) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(t.clock().utc_now().time_since_epoch())
          .count();
  if (s < 0)
    return 0;
  return s > 0xffff'ffffLL ? 0xffff'ffffU : static_cast<std::uint32_t>(s);
}

std::optional<fed::KeysResponse> cached_keys(std::string_view server, std::uint32_t now) {
  std::optional<KeysEntry> entry;
  {
    auto& cache = keys_cache();
    std::lock_guard l(cache.mutex);
    if (auto it = cache.value.find(server); it != cache.value.end())
      entry = it->second;
  }
  // 64-bit: now + margin must not wrap past the expiry.
  if (!entry || static_cast<std::uint64_t>(now) + kKeysReuseMarginSeconds >= entry->first)
    return std::nullopt;
  auto decoded = fed_response_from_text(entry->second.dump());
  if (!decoded || !std::holds_alternative<fed::KeysResponse>(*decoded))
    return std::nullopt;
  return std::get<fed::KeysResponse>(std::move(*decoded));
}

Json keys_wire(const fed::KeysResponse& k) {
  Json body = Json::object();
  body["vk"] = ecash::to_json(k.vk);
  body["auth_vks"] = ecash::to_json(std::span<const ecash::VerificationKeyAuth>(k.auth_vks));
  body["indices"] = k.indices;
  body["coin_sigs"] = ecash::to_json(std::span<const ecash::Signature>(k.coin_sigs));
  body["date_sigs"] = ecash::to_json(std::span<const ecash::Signature>(k.date_sigs));
  body["expiration_date"] = k.expiration_date;
  body["total_coins"] = k.total_coins;
  return Json{{"Keys", std::move(body)}};
}

void store_keys(const std::string& server, const fed::KeysResponse& k) {
  Json wire;
  try {
    wire = keys_wire(k);
  } catch (const std::exception&) {
    return;  // nothing stored
  }
  auto& cache = keys_cache();
  std::lock_guard l(cache.mutex);
  cache.value[server] = KeysEntry{k.expiration_date, std::move(wire)};
}

asio::awaitable<std::expected<fed::KeysResponse, std::string>> key_set(
    transport::Transport& transport,
    const std::string& server) {
  if (auto cached = cached_keys(server, unix_now(transport)))
    co_return std::move(*cached);
  FedRequest ask = fed::KeysRequest{};
  std::string to = server;
  auto reply = co_await fed_call(transport, std::move(to), std::move(ask));
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  if (auto* keys = std::get_if<fed::KeysResponse>(&*reply)) {
    store_keys(server, *keys);  // before the checks: a refused size is served from here
    co_return std::move(*keys);
  }
  if (auto* error = std::get_if<fed::ErrorResponse>(&*reply))
    co_return std::unexpected("server: " + error->message);
  co_return std::unexpected(std::string("unexpected response to Keys"));
}

}  // namespace

asio::awaitable<Result> withdraw_purse(transport::Transport& transport,
                                       std::string server,
                                       const account::Account& account) {
  if (is_flagged(server))
    co_return std::unexpected(std::string(kFlaggedNoWithdraw));
  auto keys = co_await key_set(transport, server);
  if (!keys)
    co_return std::unexpected(std::move(keys.error()));
  if (keys->total_coins < kMinBookSize || keys->total_coins > kMaxBookSize)
    co_return std::unexpected(fmt::format(
        "server returned an implausible ticketbook size ({}) — refusing to withdraw",
        keys->total_coins));

  ecash::KeyPairUser user = coconut::new_user();
  auto made = coconut::make_withdrawal_request(user.secret_key, keys->expiration_date, kTicketType);
  if (!made)
    co_return std::unexpected(std::move(made.error()));
  auto& [request, info] = *made;

  std::vector<ecash::PartialWallet> shares;
  for (std::size_t position = 0; position < keys->auth_vks.size(); ++position) {
    FedRequest withdraw = fed::WithdrawRequest{user.public_key, request};
    std::string id = common::rand_hex(16);
    std::string nonce = common::rand_hex(16);
    Json message = signed_coconut_request(account, withdraw, std::move(id), std::move(nonce));
    std::string to = server;
    auto response = co_await fed_exchange(transport, std::move(to), std::move(message), kFedSurbs);
    if (!response)
      co_return std::unexpected(std::move(response.error()));
    if (auto* share = std::get_if<fed::WithdrawResponse>(&*response)) {
      auto partial = coconut::verify_share(keys->auth_vks[position], user.secret_key,
                                           share->blinded, info, position + 1);
      if (!partial) {
        forget_keys(server);
        flag_server(server, "invalid withdrawal share: " + partial.error());
        co_return std::unexpected(
            "server issued an invalid credential share (server flagged as dishonest): " +
            partial.error());
      }
      shares.push_back(std::move(*partial));
      continue;
    }
    if (auto* error = std::get_if<fed::ErrorResponse>(&*response)) {
      forget_keys(server);
      co_return std::unexpected("server: " + error->message);
    }
    co_return std::unexpected(std::string("unexpected response to Withdraw"));
  }

  auto wallet = coconut::aggregate(keys->vk, user.secret_key, shares, info);
  if (!wallet) {
    forget_keys(server);
    flag_server(server, "credential shares don't aggregate: " + wallet.error());
    co_return std::unexpected(
        "server credential failed to aggregate (server flagged as dishonest): " + wallet.error());
  }
  Purse purse;
  purse.wallet = std::move(*wallet);
  purse.user = std::move(user);
  purse.vk = std::move(keys->vk);
  purse.coin_sigs = std::move(keys->coin_sigs);
  purse.date_sigs = std::move(keys->date_sigs);
  purse.total_coins = keys->total_coins;
  purse.expiration_date = keys->expiration_date;
  purse.server = std::move(server);
  co_return purse;
}

}  // namespace tolvenmark::credit
