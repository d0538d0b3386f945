// The ticket-book withdrawal.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/withdraw.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "account/account.h"
#include "common/rand_hex.h"
#include "credit/coconut.h"
#include "credit/federation.h"
#include "credit/trust.h"
#include "ecash/records.h"
#include "transport/transport.h"

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;
using Result = std::expected<Purse, std::string>;

// Withdraws a ticket book: gets the server's signer keys, makes one withdrawal request, gathers a
// share for each signer and aggregates the shares into a Purse. PendingWithdrawal carries the
// state between these steps. It goes to the record callback before the first ask and after each
// new share, so finish_withdrawal can take up a half-finished one and ask only for what is
// missing. give_up marks a withdrawal that asking again cannot finish. Signer keys come from the
// shared cache while they are fresh enough.
std::uint32_t unix_now(const transport::Transport& t) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(t.clock().utc_now().time_since_epoch())
          .count();
  if (s < 0)
    return 0;
  // Clamped because the cast would wrap: a second past 4294967295 would read as 0 and make expired
  // keys look fresh.
  return s > 0xffff'ffffLL ? 0xffff'ffffU : static_cast<std::uint32_t>(s);
}

// Copies the entry under the lock and decodes it after release. An entry that expires exactly at
// now plus the margin, or does not decode, counts as a miss; it stays in the table until
// store_keys replaces it.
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

// Converts before taking the lock; when that throws, an earlier entry for the server stays as it
// was.
void store_keys(const std::string& server, const fed::KeysResponse& k) {
  Json wire;
  try {
    wire = keys_to_json(k);
  } catch (const std::exception&) {
    return;  // nothing stored
  }
  auto& cache = keys_cache();
  std::lock_guard l(cache.mutex);
  cache.value[server] = KeysEntry{k.expiration_date, std::move(wire)};
}

// The cache mutex is taken and released inside cached_keys and store_keys, so it is not held
// across the co_await.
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

// Reports success without saving, so with this recorder a withdrawal that breaks off midway cannot
// be resumed.
asio::awaitable<std::expected<void, std::string>> record_nothing(const PendingWithdrawal&) {
  co_return std::expected<void, std::string>();
}

// Compares the JSON forms, order included: shares are kept by signer position, so the same keys in
// another order count as different. Expiry and the coin and date signatures are left out.
bool same_signers(const fed::KeysResponse& a, const fed::KeysResponse& b) {
  using Vks = std::span<const ecash::VerificationKeyAuth>;
  return a.indices == b.indices && ecash::to_json(a.vk) == ecash::to_json(b.vk) &&
         ecash::to_json(Vks(a.auth_vks)) == ecash::to_json(Vks(b.auth_vks));
}

// Records that the withdrawal cannot be finished by asking again; the
// record stays, to be named, whether or not this write succeeds.
asio::awaitable<Result> give_up(PendingWithdrawal& pending, RecordWithdrawal& record,
                                std::string why) {
  // Copied, since the text is moved into the result below. The caller sees both fields through the
  // reference even when the write fails.
  pending.refused = why;
  pending.no_retry = true;
  auto saved = co_await record(pending);
  (void)saved;
  co_return std::unexpected(std::move(why));
}

}  // namespace

asio::awaitable<Result> withdraw_purse(transport::Transport& transport,
                                       std::string server,
                                       const account::Account& account) {
  RecordWithdrawal none = record_nothing;
  Result r = co_await withdraw_purse(transport, std::move(server), account, std::move(none));
  co_return r;
}

// The transport and account are held by reference across suspensions, so both must outlive the
// awaitable.
asio::awaitable<Result> withdraw_purse(transport::Transport& transport,
                                       std::string server,
                                       const account::Account& account,
                                       RecordWithdrawal record) {
  if (is_flagged(server))
    co_return std::unexpected(std::string(kFlaggedNoWithdraw));
  auto keys = co_await key_set(transport, server);
  if (!keys)
    co_return std::unexpected(std::move(keys.error()));
  // Both bounds are themselves accepted. This runs before a record is made, so a refusal leaves
  // nothing to finish.
  if (keys->total_coins < kMinBookSize || keys->total_coins > kMaxBookSize)
    co_return std::unexpected(fmt::format(
        "server returned an implausible ticketbook size ({}) — refusing to withdraw",
        keys->total_coins));
  if (keys->auth_vks.empty()) {
    forget_keys(server);  // asked again next time
    co_return std::unexpected(std::string(kNoSigners));
  }

  PendingWithdrawal pending;
  pending.user = coconut::new_user();
  auto made = coconut::make_withdrawal_request(pending.user.secret_key, keys->expiration_date,
                                               kTicketType);
  if (!made)
    co_return std::unexpected(std::move(made.error()));
  pending.request = std::move(made->first);
  pending.info = std::move(made->second);
  // One empty slot per signer, sized before the next line moves the keys away.
  pending.shares.resize(keys->auth_vks.size());
  pending.keys = std::move(*keys);
  pending.server = std::move(server);
  // On disk before the server can charge for it.
  if (auto saved = co_await record(pending); !saved)
    co_return std::unexpected(std::move(saved.error()));
  Result r = co_await finish_withdrawal(transport, account, pending, std::move(record));
  co_return r;
}

// Needs one share slot per signer key, as both are indexed by the same position. Filled slots are
// kept, and an early return leaves the shares gathered so far in `pending`.
asio::awaitable<Result> finish_withdrawal(transport::Transport& transport,
                                          const account::Account& account,
                                          PendingWithdrawal& pending,
                                          RecordWithdrawal record) {
  const std::string& server = pending.server;
  if (is_flagged(server))
    co_return std::unexpected(std::string(kFlaggedNoWithdraw));
  const auto& vks = pending.keys.auth_vks;
  const ecash::SecretKeyUser& sk = pending.user.secret_key;
  if (vks.empty()) {
    Result r = co_await give_up(pending, record, std::string(kNoSigners));
    co_return r;
  }
  // Every missing share once, and a round of the signers more: a server
  // that lost count answers them in turn, some a second time.
  std::size_t asks = pending.missing() + vks.size();
  // With 3 signers and 1 share held, 2 are missing and at most 2 + 3 = 5 asks go out; a duplicate
  // uses one up.
  while (pending.missing() > 0 && asks-- > 0) {
    // The same user key and request go out on each pass, so the shares can be aggregated together;
    // only the id and nonce are new.
    FedRequest withdraw = fed::WithdrawRequest{pending.user.public_key, pending.request};
    std::string id = common::rand_hex(16);
    std::string nonce = common::rand_hex(16);
    Json message = signed_coconut_request(account, withdraw, std::move(id), std::move(nonce));
    std::string to = server;
    auto response = co_await fed_exchange(transport, std::move(to), std::move(message), kFedSurbs);
    if (!response)
      co_return std::unexpected(std::move(response.error()));
    if (auto* share = std::get_if<fed::WithdrawResponse>(&*response)) {
      bool held = false;
      for (const auto& s : pending.shares)
        held = held || (s && *s == share->blinded);
      // A duplicate must stop here: its own slot is filled, so it would fail against the signers
      // still missing and get the server flagged.
      if (held)
        continue;
      // The first signer still missing is the one asked; a server that
      // lost count may answer for another one still missing.
      std::optional<std::size_t> at;
      std::string first_error;
      for (std::size_t position = 0; position < vks.size() && !at; ++position) {
        if (pending.shares[position])
          continue;
        // Signer indices start at 1. With slot 0 filled, a share from the third signer fails at
        // position 1 as index 2, then passes at position 2 as index 3 and lands in slot 2.
        auto partial =
            coconut::verify_share(vks[position], sk, share->blinded, pending.info, position + 1);
        if (partial)
          at = position;
        else if (first_error.empty())
          first_error = partial.error();
      }
      if (!at) {
        // Shares made under keys the federation has since replaced prove
        // nothing against the server; a failure to ask is passing.
        forget_keys(server);
        // Fetched anew because the entry was just forgotten; a cached copy could be the very set
        // being questioned.
        auto now = co_await key_set(transport, server);
        if (!now)
          co_return std::unexpected(std::move(now.error()));
        if (!same_signers(*now, pending.keys)) {
          Result r = co_await give_up(pending, record, std::string(kKeysChanged));
          co_return r;
        }
        // key_set has just stored the set again, so it is dropped a second time.
        forget_keys(server);
        flag_server(server, "invalid withdrawal share: " + first_error);
        Result r = co_await give_up(
            pending, record,
            "server issued an invalid credential share (server flagged as dishonest): " +
                first_error);
        co_return r;
      }
      pending.shares[*at] = share->blinded;
      // Saved share by share, before the next ask, so a later break does not lose the shares
      // already received.
      if (auto saved = co_await record(pending); !saved)
        co_return std::unexpected(std::move(saved.error()));
      continue;
    }
    if (auto* error = std::get_if<fed::ErrorResponse>(&*response)) {
      // The next new withdrawal then fetches keys afresh. This record keeps its own keys and is
      // not marked refused, so it can still be resumed.
      forget_keys(server);
      co_return std::unexpected("server: " + error->message);
    }
    co_return std::unexpected(std::string("unexpected response to Withdraw"));
  }
  // The asks ran out, for instance on duplicates. The record stays open and the server is not
  // flagged.
  if (pending.missing() > 0)
    co_return std::unexpected(std::string(kSharesIncomplete));

  std::vector<ecash::PartialWallet> shares;
  // The record holds only blinded shares, so each is verified again to get the partial wallet that
  // aggregation takes. No share missing is what allows the dereference.
  for (std::size_t position = 0; position < vks.size(); ++position) {
    auto partial =
        coconut::verify_share(vks[position], sk, *pending.shares[position], pending.info,
                              position + 1);
    if (!partial)
      co_return std::unexpected(std::move(partial.error()));  // verified when it arrived
    shares.push_back(std::move(*partial));
  }
  // Each share has passed its own signer's key by now, so a failure to combine is laid on the
  // server without comparing key sets again.
  auto wallet = coconut::aggregate(pending.keys.vk, sk, shares, pending.info);
  if (!wallet) {
    forget_keys(server);
    flag_server(server, "credential shares don't aggregate: " + wallet.error());
    Result r = co_await give_up(
        pending, record,
        "server credential failed to aggregate (server flagged as dishonest): " + wallet.error());
    co_return r;
  }
  Purse purse;
  purse.wallet = std::move(*wallet);
  // Copied, not moved: `pending` belongs to the caller and stays complete after success; this
  // function does not clear its record.
  purse.user = pending.user;
  purse.vk = pending.keys.vk;
  purse.coin_sigs = pending.keys.coin_sigs;
  purse.date_sigs = pending.keys.date_sigs;
  purse.total_coins = pending.keys.total_coins;
  purse.expiration_date = pending.keys.expiration_date;
  // purse_serves later compares this address to decide which server the book may pay.
  purse.server = server;
  co_return purse;
}

}  // namespace tolvenmark::credit
