// collect, redeem and coconut_redeem.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/payments.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "account/account.h"
#include "common/log.h"
#include "common/rand_hex.h"
#include "credit/invoice.h"
#include "credit/pending_withdrawal.h"
#include "credit/purse.h"
#include "credit/redeem.h"
#include "credit/trust.h"
#include "credit/withdraw.h"
#include "runtime/time.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Turns entitlement at the server into ticket books in the wallet, and redeems held coins for
// balance. collect first finishes interrupted withdrawals, then withdraws book after book until
// the entitlement is used up; resume_pending finishes what was left over, redemption included, and
// only logs failures. The state they share is the wallet's pending_withdrawals list: a Recorder
// rewrites its entry after each step, finding it by its exact text, and store_book swaps that
// entry for the finished book. The four operations that talk to the server hold the guard from
// begin_op from their first line to their end.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Dividing the maximum first finds an overflow before the multiplication could wrap; a product too
// large for 64 bits is reported as the maximum.
std::uint64_t book_value(std::uint64_t total_coins) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return total_coins > kMax / kUnitsPerTicket ? kMax : total_coins * kUnitsPerTicket;
}

// Gives 0 for a missing member, a negative number, a fraction or a text. collect then sees no
// entitlement and withdraws nothing.
std::uint64_t unsigned_member(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_unsigned())
    return 0;
  return it->get<std::uint64_t>();
}

// Appends the book's text unless the wallet holds that book already (by
// its identity: spending changes its text); a few tries, then it is kept in
// memory for the next wallet write: the book is already issued and cannot
// be asked again. The book replaces its pending withdrawal in the same
// write, whichever write that is. Answers whether the book is new.
asio::awaitable<std::expected<bool, std::string>> store_book(const Host& host,
                                                             transport::Transport& transport,
                                                             const fs::path& dir,
                                                             const std::string& text,
                                                             wallet::SecretText pending = {}) {
  // The identity must exist before it is compared; otherwise two texts that both lack one could
  // pass for the same book.
  auto same = [identity = book_identity(text)](std::string_view stored) {
    return identity && book_identity(stored) == identity;
  };
  std::string last;
  for (int attempt = 0; attempt < kBookSaveAttempts; ++attempt) {
    // The pause comes before each try except the first, so a save that works at once costs no
    // wait, and none follows the last failure.
    if (attempt > 0)
      co_await runtime::sleep(transport.clock(), kBookSaveGap);
    // Everything is captured by value because the lambda is moved away on each try, and the next
    // try needs the same text and pending record again.
    auto work = [dir, text, pending, same]() -> std::expected<bool, std::string> {
      bool added = false;
      auto r = wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
        // The record is taken out even when the book turns out to be held already: the withdrawal
        // is finished either way. Both changes sit in one update, so no write shows the book and
        // its pending record side by side.
        auto& list = w.pending_withdrawals;
        if (auto it = std::find(list.begin(), list.end(), pending.view()); it != list.end())
          list.erase(it);
        auto& purses = w.coconut_purses;
        // The plain text comparison still catches an exact copy when the book has no identity.
        added = std::none_of(purses.begin(), purses.end(),
                             [&](const std::string& t) { return t == text || same(t); });
        if (added)
          purses.push_back(text);
        return {};
      });
      if (!r)
        return std::unexpected(r.error().message());
      return added;
    };
    auto saved = co_await off_loop(host, std::move(work));
    if (saved)
      co_return saved;
    last = std::move(saved.error());
  }
  wallet::keep_unsaved_purse({text, std::move(pending), same});
  // An error is returned although the book is not lost, so that the caller stops withdrawing while
  // the wallet cannot be written.
  co_return std::unexpected("a ticket book was withdrawn but could not be saved (" + last +
                            ") — it is kept in memory and saved with the next wallet change; "
                            "keep the app open");
}

// Writes each state of one withdrawal over the previous one in the
// wallet's pending list; the text last written is what the book replaces.
struct Recorder {
  // Not owned. The callback copies this pointer, so the Host must outlive the callback as well as
  // the Recorder.
  const Host* host;
  fs::path dir;
  // The record holds secrets: every copy of its text is wiped.
  std::shared_ptr<std::string> current{new std::string, [](std::string* s) {
                                         wallet::wipe_string(*s);
                                         delete s;
                                       }};

  // The callback shares `current` with the Recorder instead of copying the text. That is how the
  // callers can read *rec.current after a withdrawal and get the text that was last saved, which
  // store_book and forget_uncharged need to find the entry.
  RecordWithdrawal callback() const {
    return [host = host, dir = dir, current = current](
               const PendingWithdrawal& p) -> asio::awaitable<std::expected<void, std::string>> {
      auto text = p.persist();
      if (!text)
        co_return std::unexpected(std::move(text.error()));
      auto work = [dir, old = wallet::SecretText(*current),
                   updated = wallet::SecretText(*text)]() -> std::expected<void, std::string> {
        auto r = wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
          auto& list = w.pending_withdrawals;
          // An empty `old` means that nothing was written yet, so the record is appended. It is
          // also appended when the old text is no longer in the list, so a state is not dropped
          // for want of its predecessor.
          auto it = old.empty() ? list.end() : std::find(list.begin(), list.end(), old.view());
          if (it != list.end()) {
            // Wiped in place first, since assigning a new value does not promise to overwrite all
            // the old characters.
            wallet::wipe_string(*it);
            *it = updated.view();
          } else {
            list.emplace_back(updated.view());
          }
          return {};
        });
        if (!r)
          return std::unexpected(r.error().message());
        return {};
      };
      auto saved = co_await off_loop(*host, std::move(work));
      if (!saved)
        co_return saved;
      // Moved forward only after the save worked. Had it changed before a failed save, it would
      // name a text that the wallet file does not hold, and the next write would append a second
      // record instead of replacing the first.
      wallet::wipe_string(*current);
      *current = std::move(*text);
      // With 5 shares of which 2 are missing, the step is named "withdrawal 3 of 5 shares". The
      // stop comes after the save, so the wallet holds exactly this state when the operation ends.
      if (stopped_at(*host, fmt::format("withdrawal {} of {} shares", p.shares.size() - p.missing(),
                                        p.shares.size())))
        co_return std::unexpected(std::string(kStopped));
      co_return std::expected<void, std::string>();
    };
  }
};

// Removes the record of a withdrawal refused before any share came: the
// server charged nothing for it, so there is nothing to finish.
asio::awaitable<void> forget_uncharged(const Host& host,
                                       const fs::path& dir,
                                       const std::string& record_text) {
  // The share count is read from the record text itself. A text that cannot be read, or one with
  // any share in it, is kept. The work answers a bool because off_loop stores its result in a
  // variable, which rules out void.
  auto work = [dir, text = wallet::SecretText(record_text)] {
    auto record = summarize_withdrawal(text.view());
    if (!record || record->shares_held > 0)
      return false;
    auto r = wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      auto& list = w.pending_withdrawals;
      if (auto it = std::find(list.begin(), list.end(), text.view()); it != list.end())
        list.erase(it);
      return {};
    });
    if (!r)  // it is refused and removed again next time
      common::log::warn("[coconut] an uncharged withdrawal record stays: {}", r.error().message());
    return r.has_value();
  };
  bool removed = co_await off_loop(host, std::move(work));
  (void)removed;
}

struct Resumed {
  std::uint64_t collected = 0;
  // What ends the resume: the process ended here, a book could not be
  // stored, or the server did not answer (its next record would wait as
  // long, and so would the entitlement).
  std::optional<std::string> failure;
};

// Finishes the pending withdrawals of `server`, the server in use; those of
// another server wait until the user switches back to it. Any other
// failure ends that record's attempt only; a refusal is kept in the record,
// so that the page can name it.
asio::awaitable<Resumed> resume_withdrawals(const Host& host,
                                            transport::Transport& transport,
                                            const fs::path& dir,
                                            const wallet::Wallet& w,
                                            const account::Account& account,
                                            const std::string& server) {
  Resumed out;
  // Walks the wallet as it was loaded at the start, while the updates work on the wallet behind
  // `dir`, so replacing or removing records there does not disturb this loop.
  for (const std::string& text : w.pending_withdrawals) {
    auto restored = PendingWithdrawal::restore(text);
    // An unreadable record is logged and left in the wallet; it does not keep the others from
    // being finished.
    if (!restored) {
      common::log::error("[coconut] a pending withdrawal could not be read: {}", restored.error());
      continue;
    }
    PendingWithdrawal p = std::move(*restored);
    if (!purse_serves(p.server, server, w.server_alternates))
      continue;
    if (p.no_retry)
      continue;  // named to the user; asking again cannot finish it
    // Starting from the stored text makes the first write replace this record. With an empty
    // `current` the callback would append a second one beside it.
    Recorder rec{&host, dir};
    *rec.current = text;
    auto purse = co_await finish_withdrawal(transport, account, p, rec.callback());
    if (purse) {
      auto book = purse->persist();
      if (!book) {
        out.failure = std::move(book.error());
        co_return out;
      }
      auto stored = co_await store_book(host, transport, dir, *book, wallet::SecretText(*rec.current));
      if (!stored) {
        out.failure = std::move(stored.error());
        co_return out;
      }
      const std::uint64_t value = book_value(purse->total_coins);
      // A book that was stored before its pending record went away must not be counted as
      // collected a second time.
      if (*stored)  // not a book the wallet already held
        out.collected = saturating_add(out.collected, value);
      common::log::info("[coconut] finished an interrupted withdrawal: a {}-KELVO book", value);
      continue;
    }
    std::string e = std::move(purse.error());
    // Checked before the other cases because these end the whole resume, while the ones below only
    // end the attempt for this record.
    if (e == kStopped || transport_failure_text(e)) {
      out.failure = std::move(e);
      co_return out;
    }
    // Only a record without a single share may go: with 5 shares, missing() must be 5. If some
    // shares are held, the same error falls through and is kept as a refusal, because the record
    // is still needed to finish the withdrawal.
    if (e.find(kNotEnoughEntitlement) != std::string::npos && p.missing() == p.shares.size()) {
      co_await forget_uncharged(host, dir, *rec.current);
      continue;
    }
    // Too few shares or an unreadable answer says nothing final about the withdrawal, so no
    // refusal is noted and the record is tried again later.
    if (e == kSharesIncomplete || e.starts_with(kNoFed) || e.starts_with(kBadFed)) {
      common::log::warn("[coconut] an interrupted withdrawal at {} waits for the next collect: {}",
                        p.server, e);
      continue;
    }
    common::log::error("[coconut] {} did not finish an interrupted withdrawal (request {}): {}",
                       p.server, p.fingerprint(), e);
    // An unchanged refusal is not written again, which spares a wallet write each time the same
    // answer comes back.
    if (p.refused != e) {
      p.refused = e;
      // The callback is held in a named variable because its coroutine reads the captures from
      // that object, which has to live until the await is done.
      auto write = rec.callback();
      auto saved = co_await write(p);
      (void)saved;  // the record stays either way
    }
  }
  co_return out;
}

asio::awaitable<std::expected<WalletServer, std::string>> wallet_and_server(const Host& host) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  WalletServer ws = co_await load_wallet_server(host, std::move(*dir));
  co_return ws;
}

}  // namespace

// Derives the account anew on each call; callers here run it through off_loop. A missing mnemonic
// and a failed derivation both come back as display texts.
std::expected<account::Account, std::string> wallet_account(const wallet::Wallet& w) {
  if (!w.mnemonic)
    return std::unexpected(std::string(kNoAccount));
  auto account = account::from_mnemonic(w.mnemonic->view());
  if (!account)
    return std::unexpected(account.error().message());
  return std::move(*account);
}

Json entitlement_request(const account::Account& account, std::string nonce, std::string id) {
  // Signed while the nonce is still here; it is moved into the request below.
  std::string sig = account.sign("entitlement", nonce);
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "entitlement";
  r["id"] = std::move(id);
  r["publicKey"] = account.public_key_pem;
  r["nonce"] = std::move(nonce);
  r["sig"] = std::move(sig);
  return r;
}

// Runs in three stages: finish the pending withdrawals, ask for the entitlement, withdraw books
// against it. An error in a later stage does not undo an earlier one, since each finished book is
// stored before the next is asked for.
asio::awaitable<Answer> collect(const Host& host, transport::Transport& transport) {
  transport::OpGuard op = co_await transport.begin_op();
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  // A copy, because load_wallet_server consumes its path and the directory is needed again for
  // each record and book.
  fs::path where = *dir;
  WalletServer ws = co_await load_wallet_server(host, std::move(where));
  auto derive = [&ws] { return wallet_account(ws.wallet); };
  auto account = co_await off_loop(host, std::move(derive));
  if (!account)
    co_return std::unexpected(std::move(account.error()));

  // Comes before the entitlement request, so that the figure in the reply is asked for only after
  // the older withdrawals had their turn.
  Resumed resumed =
      co_await resume_withdrawals(host, transport, *dir, ws.wallet, *account, ws.server);
  if (resumed.failure)
    co_return std::unexpected(std::move(*resumed.failure));

  std::string nonce = common::rand_hex(16);  // drawn before the request id
  std::string id = common::rand_hex(16);
  Json request = entitlement_request(*account, std::move(nonce), std::move(id));
  std::string to = ws.server;
  transport::Reply reply = co_await transport.round_trip(std::move(to), std::move(request),
                                                         kEntitlementDeadlineMs, kEntitlementSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));

  std::uint64_t remaining = unsigned_member(*reply, "entitlement");
  std::uint64_t collected = resumed.collected;
  // With an entitlement of 250 and books worth 100, `remaining` goes 150, 50, 0. The third book is
  // still asked for, although only 50 is left, and it is the server's refusal that then ends the
  // loop. Subtracting is guarded so that the unsigned count cannot wrap.
  while (remaining > 0) {
    std::string server = ws.server;
    // A fresh Recorder for each book: its empty text makes the first write append a new record
    // instead of overwriting that of the book before.
    Recorder rec{&host, *dir};
    auto purse = co_await withdraw_purse(transport, std::move(server), *account, rec.callback());
    if (!purse) {
      if (purse.error().find(kNotEnoughEntitlement) != std::string::npos) {
        // The normal end of the loop; its record goes with it.
        co_await forget_uncharged(host, *dir, *rec.current);
        break;
      }
      co_return std::unexpected(std::move(purse.error()));
    }
    const std::uint64_t value = book_value(purse->total_coins);
    auto text = purse->persist();
    if (!text)
      co_return std::unexpected(std::move(text.error()));
    // The record text is handed over so that the book takes its place in the same wallet write.
    auto stored = co_await store_book(host, transport, *dir, *text, wallet::SecretText(*rec.current));
    if (!stored)
      co_return std::unexpected(std::move(stored.error()));
    collected = saturating_add(collected, value);
    remaining = value > remaining ? 0 : remaining - value;
    common::log::info("[coconut] collected a {}-KELVO book ({} entitlement left)", value,
                      remaining);
  }
  const std::uint64_t held = co_await held_credit(host);
  Json out = Json::object();
  out["collected"] = collected;
  out["held"] = held;
  // The wallet is loaded again because `ws` dates from before the resume, which may have removed
  // records or noted new refusals.
  auto reread = [d = *dir] { return refused_withdrawals(wallet::load(d)); };
  Json refused = co_await off_loop(host, std::move(reread));
  if (!refused.empty())
    out["interrupted"] = std::move(refused);
  co_return out;
}

// Gives the server and the request's fingerprint, not the refusal's text. Records that cannot be
// restored are passed over here.
Json refused_withdrawals(const wallet::Wallet& w) {
  Json out = Json::array();
  for (const std::string& text : w.pending_withdrawals) {
    auto p = PendingWithdrawal::restore(text);
    if (p && p->refused)
      out.push_back(Json{{"server", p->server}, {"request", p->fingerprint()}});
  }
  return out;
}

// Works without an answer to anyone: a missing data directory or mnemonic ends it quietly, and
// other failures go to the log. Withdrawals come first, then a pending redemption, if it belongs
// to the server in use.
asio::awaitable<void> resume_pending(const Host& host, transport::Transport& transport) {
  transport::OpGuard op = co_await transport.begin_op();
  auto dir = host.data_dir();
  if (!dir)
    co_return;
  fs::path where = *dir;
  WalletServer ws = co_await load_wallet_server(host, std::move(where));
  if (!ws.wallet.mnemonic)
    co_return;
  // Only the server in use is asked, each record once: the lock is held
  // for at most one reply deadline beyond the exchanges that are answered.
  if (!ws.wallet.pending_withdrawals.empty()) {
    auto derive = [&ws] { return wallet_account(ws.wallet); };
    auto account = co_await off_loop(host, std::move(derive));
    if (account) {
      Resumed r =
          co_await resume_withdrawals(host, transport, *dir, ws.wallet, *account, ws.server);
      if (r.failure) {
        common::log::warn("[coconut] an interrupted withdrawal waits for the next collect: {}",
                          *r.failure);
        // Leaving here also avoids a second wait on a server that may just have failed to answer.
        co_return;  // the redemption would go to the same server
      }
    }
  }
  if (holds_pending_redeem(ws.wallet) && !pending_redeem_serves(ws.wallet, ws.server)) {
    common::log::info("[coconut] the pending redemption waits for a switch back to {}",
                      *ws.wallet.pending_spend->server);
    co_return;
  }
  // The same flag makes redeem and coconut_redeem answer with an error; here the redemption is
  // skipped without a word.
  if (holds_pending_redeem(ws.wallet) && !is_flagged(ws.server)) {
    auto balance = co_await redeem_coconut(host, transport, ws.server, kDefaultRedeemCoins);
    if (!balance)
      common::log::warn("[coconut] the pending redemption waits for the next one: {}",
                        balance.error());
  }
}

asio::awaitable<Answer> redeem(const Host& host, transport::Transport& transport) {
  transport::OpGuard op = co_await transport.begin_op();
  auto ws = co_await wallet_and_server(host);
  if (!ws)
    co_return std::unexpected(std::move(ws.error()));
  if (is_flagged(ws->server))
    co_return std::unexpected(std::string(kFlaggedNoRedeem));
  auto balance = co_await redeem_coconut(host, transport, std::move(ws->server),
                                         kDefaultRedeemCoins);
  if (!balance)
    co_return std::unexpected(std::move(balance.error()));
  const std::uint64_t held = co_await held_credit(host);
  Json out = Json::object();
  // Here the held credit is added to the balance, capped at the 64-bit maximum, while
  // coconut_redeem reports the balance alone.
  out["balance"] = saturating_add(*balance, held);
  out["held"] = held;
  co_return out;
}

asio::awaitable<Answer> coconut_redeem(const Host& host,
                                       transport::Transport& transport,
                                       std::optional<std::string> server,
                                       std::optional<std::uint64_t> coins) {
  transport::OpGuard op = co_await transport.begin_op();
  // Captures by reference, and `given` is a view into `server`. Both stay valid because this
  // coroutine's frame holds them until the await below returns.
  auto resolve = [&host, &server]() {
    std::optional<std::string_view> given;
    if (server)
      given = *server;
    return wallet::resolve_server(given, host.data_dir, &transport::Transport::validate_address);
  };
  auto chosen = co_await off_loop(host, std::move(resolve));
  if (!chosen)
    co_return std::unexpected(std::move(chosen.error()));
  if (is_flagged(*chosen))
    co_return std::unexpected(std::string(kFlaggedNoRedeem));
  const std::uint64_t n = coins.value_or(kDefaultRedeemCoins);
  auto balance = co_await redeem_coconut(host, transport, std::move(*chosen), n);
  if (!balance)
    co_return std::unexpected(std::move(balance.error()));
  Json out = Json::object();
  out["ok"] = true;
  // This is the number asked for, or the default when none was given, not a count reported by the
  // server.
  out["coins"] = n;
  out["balance"] = *balance;
  co_return out;
}

}  // namespace tolvenmark::credit
