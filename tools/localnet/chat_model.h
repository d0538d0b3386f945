// What the local network's chat server answers: the chat-server double with
// a free and a paid model, prices the client itself would call fair, a
// seeded signer federation, invoices that can be paid by a switch, and the
// switches that make it misbehave on purpose. Given a state folder it keeps
// its books there, as a real server would: sessions with their kept replies,
// invoices, each account's entitlement, withdrawals with their shares, credited
// payments and spent serial numbers, in "chat-server-books.json".
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crypto/secret.h"
#include "support/chat_server/chat_server.h"
#include "support/chat_server/federation_side.h"
#include "support/chat_server/invoices.h"

namespace tolvenmark::localnet {

inline constexpr const char* kFreeModel = "localnet-free";
inline constexpr const char* kPaidModel = "gpt-5.4-mini";

struct ChatModelOptions {
  // The signer federation's keys come from it, so books outlive a restart.
  crypto::Array<32> federation_seed{};
  // How long after it is raised auto-pay marks an invoice paid.
  std::chrono::milliseconds auto_pay_delay{3000};
  bool auto_pay = false;
  // Where the books are kept; empty: in memory only.
  std::filesystem::path state;
};

class ChatModel {
 public:
  // Takes back the books kept in the state folder; throws std::runtime_error
  // when they do not read (they are left as they are).
  explicit ChatModel(ChatModelOptions options);
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  testing::ChatServer& server() { return server_; }
  testing::FederationSide& federation() { return *federation_; }
  testing::Invoices& invoices() { return *invoices_; }

  // The server's own address, listed in its model-list replies.
  void set_address(const std::string& address);

  // Paid replies are charged 4 × the fair price + 51, which the client must
  // flag.
  void set_overcharge(bool on);
  // The first signer answers every withdrawal with a share that does not
  // verify.
  void set_bad_share(bool on);
  void set_auto_pay(bool on);
  // {"overcharge", "badShare", "autoPay"} as they stand.
  nlohmann::json switches() const;

  // What a paid turn is charged: the client's own fair estimate, or the
  // overcharge.
  std::uint64_t charge(const testing::Json& request, const std::string& text) const;
  // The reply's "usage": the tokens the client's own estimate counts (a
  // quarter of the characters of the messages, each with a line feed, and of
  // the answer), so that at the table's price they give the fair charge, and
  // the billing frame with the charge taken.
  testing::Json usage(const testing::Json& request,
                      const std::string& text,
                      std::uint64_t charge) const;

 private:
  testing::ChatServer server_;
  std::unique_ptr<testing::FederationSide> federation_;
  std::unique_ptr<testing::Invoices> invoices_;
  std::chrono::milliseconds auto_pay_delay_;
  std::atomic<bool> overcharge_{false};
  std::atomic<bool> bad_share_{false};
  std::filesystem::path state_;
  // The books as last written or read: what a failed write goes back to.
  testing::Json kept_books_;
  testing::Json books_now() const;
  // Writes and syncs the books in one go before a reply leaves; a write
  // that fails puts the books back as last kept and answers false.
  bool write_books();
  // Whether they were of the form with one entitlement for all accounts.
  bool read_books();
};

inline constexpr const char* kBooksFile = "chat-server-books.json";

}  // namespace tolvenmark::localnet
