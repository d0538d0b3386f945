// Invoices with a life of their own for the chat-server double: each
// "invoice.create" raises a new pending invoice, "invoice.status" reports
// it, "invoice.cancel" withdraws it, and paying one (a test's switch, or
// auto-pay a while after it was raised) marks it "paid" and credits its
// KELVO to the entitlement of the account that raised it, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/chat_server/chat_server.h"

namespace tolvenmark::testing {

class Invoices {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Told of the account (pem_id of its key) and KELVO of each invoice as it
  // is paid.
  using Credit = std::function<void(const std::string& account, std::uint64_t kelvo)>;

  // Installs the three invoice handlers on `server`; they keep pointing at
  // this object, which must outlive the server's use.
  Invoices(ChatServer& server, Credit credit, Clock clock = std::chrono::system_clock::now);

  // Marks a pending invoice paid. Gives the error text for an unknown,
  // cancelled, expired or already paid one.
  std::optional<std::string> pay(const std::string& invoice_id);
  // With a delay, every invoice still pending that long after it was raised
  // is paid by settle_due(); none turns this off.
  void set_auto_pay(std::optional<std::chrono::milliseconds> delay);
  std::optional<std::chrono::milliseconds> auto_pay() const;
  // Pays what auto-pay has made due; gives the ids it paid.
  std::vector<std::string> settle_due();

  // "pending", "paid", "expired" or "cancelled"; none for an unknown id.
  std::optional<std::string> status(const std::string& invoice_id) const;
  std::vector<std::string> ids() const;
  // A figure of paid credit not yet withdrawn, kept without its accounts,
  // given to the accounts whose paid invoices it can be: newest invoice
  // first, none more than it paid. Collecting follows a payment, so what is
  // left is likeliest the latest; what no payment covers is no one's.
  std::map<std::string, std::uint64_t> owners_of(std::uint64_t kelvo) const;

  // What a server keeps of its invoices; changes are marked on the server's
  // books (ChatServer::keep_books), and a payment is one change with its
  // credit.
  Json books_state() const;
  // Takes them back from books_state(); throws std::runtime_error on any
  // other form, changing nothing.
  void restore_books(const Json& state);

  // How long an invoice stays payable.
  static constexpr std::chrono::hours kLifetime{1};
  static constexpr std::uint64_t kKelvoPerUsd = 100'000;

 private:
  struct Invoice {
    std::string account;
    std::uint64_t kelvo = 0;
    std::chrono::system_clock::time_point raised;
    std::string status = "pending";
  };
  Json create(const Json& request);
  Json report(const Json& request);
  Json cancel(const Json& request);
  // Expires what outlived its lifetime; the lock is held.
  void expire(std::chrono::system_clock::time_point now);

  ChatServer& server_;
  Credit credit_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Invoice> invoices_;
  std::uint64_t next_ = 1;
  std::optional<std::chrono::milliseconds> auto_pay_;
};

}  // namespace tolvenmark::testing
