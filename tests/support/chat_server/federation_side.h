// The chat server's payment side for the double: "coconut" answered by the
// signer federation double (keys, one blinded share per signed request, in
// signer order), each account's "entitlement" falling as its books go out,
// and "redeem"
// verifying payments with double-spend detection and crediting sessions.
//
// A withdrawal is one account's (user_pk, req): its first share request
// charges one whole book (refused while less than that is left), and its k-th request (from 0) gets signer k mod n's share,
// so a withdrawal asked again after an interruption gets its shares again, in
// signer order, each exactly as first issued, and is charged nothing more.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/chat_server/chat_server.h"
#include "support/signers/signers.h"

namespace tolvenmark::testing {

class FederationSide {
 public:
  struct Options {
    std::size_t threshold = 3;
    std::size_t signers = 5;
    std::uint64_t total_coins = 100;
    std::uint32_t expiration_date = 1'700'000'000 + 20 * 86'400;
    // Keys drawn from this seed instead of at random.
    std::optional<std::array<std::uint8_t, 32>> seed;
  };

  // Installs the three handlers on `server`; they keep pointing at this
  // object, which must outlive the server's use.
  FederationSide(ChatServer& server, Options options);
  explicit FederationSide(ChatServer& server) : FederationSide(server, Options{}) {}

  // A new signer federation: books issued before no longer verify.
  void rotate_keys();
  // The size and expiry announced by later "Keys" replies.
  void set_book(std::uint64_t total_coins, std::uint32_t expiration_date);
  // Coin-index signatures in "Keys" are limited to this many (a withdrawal
  // does not use them); none: one per ticket.
  void limit_coin_signatures(std::optional<std::uint64_t> count);
  // "Keys" announces these signer indices instead of 1, 2, 3, ...
  void announce_indices(std::optional<std::vector<std::uint64_t>> indices);
  // "Keys" lists no signer keys.
  void hide_signers(bool hide);
  // An account's entitlement, by its id (pem_id of its key): the paid credit
  // it may still withdraw, and no other account may.
  void set_entitlement(const std::string& account, std::uint64_t kelvo);
  // Adds to the account's entitlement, as its paid invoice does.
  void credit_entitlement(const std::string& account, std::uint64_t kelvo);
  // The session's balance, which the chat server holds and charges.
  void set_balance(const std::string& session_id, std::uint64_t kelvo);
  std::uint64_t entitlement(const std::string& account) const;

  // Fault modes.
  void bad_share_at(std::optional<std::size_t> position);  // a share that does not verify
  void keys_error(std::optional<std::string> message);     // "Keys" answered Error
  void withdraw_error_at(std::optional<std::size_t> position, std::string message = "signer down");
  void drop_withdraw_at(std::optional<std::size_t> position);  // that signer's reply is lost
  // The next redeem is refused with this text (kind "error"), uncredited.
  void reject_next_redeem(std::optional<std::string> text);

  // What a server keeps: the accounts' entitlements, withdrawals with their shares,
  // credited payments and spent serial numbers (the sessions' balances are
  // the chat server's, in its sessions_state). Changes
  // are marked on the server's books (ChatServer::keep_books).
  Json books_state() const;
  // Takes them back from books_state(); throws std::runtime_error on any
  // other form, changing nothing. Books of a server that kept one
  // entitlement for all accounts (a number) are taken with that figure given
  // out by `owners`; without it they are refused.
  using Owners = std::function<std::map<std::string, std::uint64_t>(std::uint64_t kelvo)>;
  void restore_books(const Json& state, const Owners& owners = nullptr);

  std::uint64_t balance(const std::string& session_id) const;
  // Withdrawals begun (each charged once).
  std::size_t withdrawals() const;
  int keys_requests() const;
  int redeems_credited() const;

 private:
  Json coconut(const Json& request);
  Json redeem(const Json& request);
  Json keys_reply() const;
  // Drops the oldest withdrawals beyond kKeptWithdrawals; the lock is held.
  void forget_old_withdrawals();
  static constexpr std::size_t kKeptWithdrawals = 256;

  ChatServer& server_;
  Options options_;
  mutable std::mutex mutex_;
  test_support::signers::Federation federation_;
  std::optional<std::uint64_t> coin_limit_;
  bool hide_signers_ = false;
  std::optional<std::vector<std::uint64_t>> indices_;
  // By account id; no entry for none.
  std::map<std::string, std::uint64_t> entitlement_;
  std::optional<std::size_t> bad_share_;
  std::optional<std::string> keys_error_;
  std::optional<std::size_t> withdraw_error_at_;
  std::string withdraw_error_;
  std::optional<std::size_t> drop_withdraw_at_;
  std::optional<std::string> reject_redeem_;
  // Withdrawals by account, user key and request, and the order they began.
  struct Withdrawal {
    std::uint64_t seq = 0;
    std::uint32_t expiration_date = 0;  // the one its request was made for
    std::uint64_t requests = 0;         // share requests answered with a share
    std::vector<Json> shares;           // issued, by signer position
  };
  std::map<std::string, Withdrawal> withdrawals_;
  std::uint64_t next_withdrawal_ = 0;
  // Payments credited, by the hex SHA-256 of their text: a re-send is
  // answered, not rejected.
  std::set<std::string> credited_;
  int keys_requests_ = 0;
  int redeems_credited_ = 0;
};

}  // namespace tolvenmark::testing
