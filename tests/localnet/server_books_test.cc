// What the local chat server remembers of the money it handled: a withdrawal
// asked again gets its shares again and is charged once, a charged counter
// asked again gets its reply without a second charge, and its books
// (sessions, invoices, entitlement, credited payments, spent serial numbers)
// outlive a restart over the same state folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/json_reader.h"
#include "ecash/ecash.h"
#include "ecash/records.h"
#include "localnet/chat_model.h"
#include "localnet/state_file.h"
#include "localnet/server_requests.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using namespace test_requests;

// Turns a reply's JSON into an ecash record. The two sides use different JSON types, so the value
// is written out as text and parsed again by the reader that ecash::from_json takes.
template <typename T>
T record(const Json& j) {
  auto doc = common::JsonDocument::parse(j.dump());
  EXPECT_TRUE(doc.has_value()) << j;
  auto value = ecash::from_json<T>(doc->root());
  EXPECT_TRUE(value.has_value()) << j;
  return *value;
}

// The model stands for the running server and the folder for its disk. Tests talk to the model
// through requests, then replace it over the same folder to see what was kept.
class ServerBooksTest : public ::testing::Test {
 protected:
  ServerBooksTest()
      : state_(fs::temp_directory_path() /
               ("tolvenmark-books-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Emptied first, so books left by an earlier run under the same process id and test name are
    // not read as this test's own.
    fs::remove_all(state_);
    fs::create_directories(state_);
    start();
  }
  ~ServerBooksTest() override {
    // The model goes first, so no server is still running over a folder that has been removed.
    model_.reset();
    fs::remove_all(state_);
  }

  static ChatModelOptions options(const fs::path& state) {
    // The same seed at each start, so a restarted server is built from the same seed as the one it
    // replaces.
    crypto::Array<32> seed{};
    seed.fill(3);
    return ChatModelOptions{seed, std::chrono::milliseconds(0), false, state};
  }
  void start() {
    model_ = std::make_unique<ChatModel>(options(state_));
    // Set for each new model, as the handler belongs to the server that was replaced. The list is
    // the fixture's, so refusals before and after a restart add up in it.
    model_->server().on_refusal([this](std::string what) { refusals_.push_back(std::move(what)); });
  }
  // The server stops and starts again over its state folder.
  void restart() {
    // The old model is destroyed before the new one is built, so the two never share the folder.
    // Nothing is flushed here: a test sees only what the server had written by itself or by an
    // earlier flush_books.
    model_.reset();
    start();
  }

  Json ask(Json request) { return test_requests::ask(model_->server(), std::move(request)); }
  // Sets the figure directly, without an invoice or a request, so no reply forces the books to
  // disk. A test that needs it there before blocking writes has to flush.
  void set_entitlement(const Key& account, std::uint64_t kelvo) {
    model_->federation().set_entitlement(account.id, kelvo);
  }
  std::uint64_t entitlement(const Key& account) const {
    return model_->federation().entitlement(account.id);
  }

  struct Keys {
    ecash::VerificationKeyAuth vk;
    std::vector<ecash::VerificationKeyAuth> signers;
    std::uint32_t expiration_date = 0;
  };
  // Fetches the keys by request, as a client would. The signers' order is kept because it gives
  // their index: signers[i] is signer i + 1 when a share is verified.
  Keys keys() {
    const Json reply = ask(Json{{"v", 1}, {"kind", "coconut"}, {"id", "k"}, {"fed", "Keys"}});
    const Json& k = reply.at("fed").at("Keys");
    Keys out{record<ecash::VerificationKeyAuth>(k.at("vk")), {},
             k.at("expiration_date").get<std::uint32_t>()};
    for (const Json& s : k.at("auth_vks"))
      out.signers.push_back(record<ecash::VerificationKeyAuth>(s));
    return out;
  }

  // One withdrawal as the client makes it: a user key pair and its request.
  struct Withdrawal {
    // Each object makes a new user key pair, so two of them are two different withdrawals. Asking
    // again for the same one means passing the same object again.
    explicit Withdrawal(std::uint32_t expiration_date) : user(ecash::generate_keypair_user()) {
      auto made = ecash::withdrawal_request(user.secret_key, expiration_date, 1);
      EXPECT_TRUE(made.has_value());
      request = made->first;
      info = made->second;
    }
    ecash::KeyPairUser user;
    ecash::WithdrawalRequest request;
    ecash::RequestInfo info;
  };
  // The reply to one share request of `w`.
  Json share_reply(const Key& account, const Withdrawal& w) {
    // The nonce rises on each call, even for the same withdrawal, so a repeat is never the
    // identical request and the server has to know it by the withdrawal inside.
    return ask(test_requests::withdraw(account, ecash::to_json(w.user.public_key),
                                       ecash::to_json(w.request), ++nonce_));
  }
  Json share(const Key& account, const Withdrawal& w) {
    const Json reply = share_reply(account, w);
    EXPECT_TRUE(reply.contains("fed") && reply["fed"].contains("Withdraw")) << reply;
    // Falls back to null when a level is absent, so a refused request shows as a failed
    // expectation and not as an exception.
    return reply.value("fed", Json::object()).value("Withdraw", Json::object()).value("blinded", Json());
  }

  // What a collect of `who` does here: books withdrawn until one is
  // refused; gives how many.
  std::size_t collect(const Key& who) {
    // One share is enough to charge a whole book, so a single request per book is made. With
    // 200,000 of entitlement two succeed and the third is refused, giving 2. The limit of 10 ends
    // the loop if no refusal ever comes.
    const Keys k = keys();
    std::size_t books = 0;
    for (; books < 10; ++books) {
      const Json reply = share_reply(who, Withdrawal(k.expiration_date));
      if (reply.value("error", "") == "not enough entitlement for a ticket book")
        break;
      EXPECT_TRUE(reply.contains("fed")) << reply;
    }
    return books;
  }
  Json books() const {
    // Reads the file on disk, not the model, so it shows only what has been written.
    std::ifstream in(state_ / kBooksFile);
    return Json::parse(in);
  }
  void write_books(const Json& books) const {
    // The stream is a temporary and closes at the end of the statement, so the text is complete on
    // disk before a restart reads it.
    std::ofstream(state_ / kBooksFile, std::ios::trunc) << books.dump();
  }

  fs::path state_;
  std::unique_ptr<ChatModel> model_;
  std::vector<std::string> refusals_;
  int nonce_ = 0;
};

// Each case breaks a withdrawal off after 1, 2 or all 5 shares, with or without a restart, and
// then carries on. The keys are fetched once and used throughout, so shares given after a restart
// must still verify against the same signers.
TEST_F(ServerBooksTest, AWithdrawalAskedAgainGetsTheSameSharesAndIsChargedOnce) {
  const Key account(21);
  const Keys k = keys();
  ASSERT_EQ(k.signers.size(), 5u);
  // Enough for ten books at 100,000 each. The six cases use six, leaving 400,000.
  set_entitlement(account, 1'000'000);
  struct Case {
    std::size_t interrupted_after;
    bool restarted;
  } cases[] = {{1, false}, {2, false}, {5, false}, {1, true}, {2, true}, {5, true}};
  std::uint64_t left = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interrupted_after << (c.restarted ? " restarted" : ""));
    const Withdrawal w(k.expiration_date);
    std::vector<Json> shares;
    for (std::size_t i = 0; i < c.interrupted_after; ++i)
      shares.push_back(share(account, w));
    // Taken off once for each case, whether 1, 2 or 5 shares were given: the book is charged, not
    // the share.
    left -= 100'000;
    EXPECT_EQ(entitlement(account), left);
    if (c.restarted)
      restart();
    // Resumed: the missing signers in order, then one more, which starts
    // over at the first signer with the very share it gave before.
    for (std::size_t i = c.interrupted_after; i < k.signers.size(); ++i)
      shares.push_back(share(account, w));
    // When all 5 shares were given before the break, the loop above adds none, and this is the
    // first request after the restart.
    EXPECT_EQ(share(account, w), shares[0]);
    EXPECT_EQ(entitlement(account), left);

    std::vector<ecash::PartialWallet> partial;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      // Checks share i against signer i's own key and index, counted from 1, so a share skipped,
      // repeated or given out of order fails here.
      auto verified = ecash::issue_verify(k.signers[i], w.user.secret_key,
                                          record<ecash::BlindedSignature>(shares[i]), w.info, i + 1);
      ASSERT_TRUE(verified.has_value()) << "signer " << i;
      partial.push_back(*verified);
    }
    EXPECT_TRUE(ecash::aggregate_wallets(k.vk, w.user.secret_key, partial, w.info).has_value());
  }
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

// The account starts with exactly one book's worth, so its first share takes the entitlement to 0
// and later answers can't be explained by credit still left.
TEST_F(ServerBooksTest, ABegunWithdrawalNeedsNoEntitlementButANewOneOrAnotherAccountsDoes) {
  const Key account(22), other(23);
  const Keys k = keys();
  set_entitlement(account, 100'000);
  const Withdrawal w(k.expiration_date);
  const Json first = share(account, w);
  EXPECT_EQ(entitlement(account), 0u);

  // The very same withdrawal from another account counts as a new one, so a begun withdrawal is
  // tied to the account that began it.
  EXPECT_EQ(share_reply(other, w).value("error", ""), "not enough entitlement for a ticket book");
  EXPECT_EQ(share_reply(account, Withdrawal(k.expiration_date)).value("error", ""),
            "not enough entitlement for a ticket book");
  // Granted with an entitlement of 0, because the book was paid for at the first share. It differs
  // from the first since it comes from the next signer.
  const Json second = share(account, w);
  EXPECT_TRUE(second.is_object());
  EXPECT_NE(second, first);
  // Counts books, so two shares of one book make 1, and the two refused requests add nothing.
  EXPECT_EQ(model_->federation().withdrawals(), 1u);
}

TEST_F(ServerBooksTest, APaidInvoiceIsCollectedOnlyByTheAccountThatRaisedIt) {
  const Key payer(30), other(31);
  // An invoice of 2 USD is worth 200,000 once paid, which is two books of 100,000.
  const std::string id = ask(invoice(payer, 2, "btc", "n")).value("invoiceId", "");
  ASSERT_EQ(model_->invoices().pay(id), std::nullopt);
  // The default of -1 keeps a reply without the field from passing as an entitlement of 0.
  EXPECT_EQ(ask(entitlement_request(other, "1")).value("entitlement", -1), 0);
  // Run before the payer collects, while the credit is still there to be taken; the next check
  // shows that this attempt left it whole.
  EXPECT_EQ(collect(other), 0u);
  EXPECT_EQ(ask(entitlement_request(payer, "2")).value("entitlement", -1), 200'000);
  EXPECT_EQ(collect(payer), 2u);
  EXPECT_EQ(ask(entitlement_request(payer, "3")).value("entitlement", -1), 0);
  EXPECT_EQ(collect(other), 0u);
}

// Books written when one entitlement stood for all accounts: the figure goes
// to the accounts whose paid invoices it can be, the newest first and none
// beyond what it paid, and the books are written again by account.
TEST_F(ServerBooksTest, BooksWithOneEntitlementGiveItToTheAccountsThatPaid) {
  const Key first(32), second(33), unpaid(34);
  // Listed in the order of payment. The first account pays on both sides of the second, so sharing
  // out newest first gives different results from sharing out by account.
  const std::pair<const Key*, std::uint64_t> paid[] = {{&first, 2}, {&second, 1}, {&first, 1}};
  for (const auto& [who, usd] : paid) {
    const std::string id = ask(invoice(*who, usd, "btc", "n")).value("invoiceId", "");
    ASSERT_EQ(model_->invoices().pay(id), std::nullopt);
  }
  // Raised but not paid: its 5 USD must earn nothing, even when the saved figure is more than the
  // others can account for.
  ask(invoice(unpaid, 5, "btc", "n"));
  ASSERT_TRUE(model_->server().flush_books());
  Json old = books();
  struct Case {
    // Going back from the newest payment, 250,000 gives 100,000 to the first account, 100,000 to
    // the second and the last 50,000 to the first, so 150,000 and 100,000. With 900,000 the
    // payments stop at 400,000 in all and the rest goes to nobody.
    std::uint64_t saved;
    std::int64_t first, second;
  } cases[] = {{400'000, 300'000, 100'000},
               {100'000, 100'000, 0},
               {150'000, 100'000, 50'000},
               {250'000, 150'000, 100'000},
               {900'000, 300'000, 100'000},
               {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    // A single number takes the place of the object keyed by account, which is how the server
    // tells the earlier layout.
    old["federation"]["entitlement"] = c.saved;
    // Written while the old model is still alive. This relies on a model not writing its books as
    // it is destroyed, or the restart would read those instead.
    write_books(old);
    restart();
    EXPECT_EQ(ask(entitlement_request(first, "1")).value("entitlement", -1), c.first);
    EXPECT_EQ(ask(entitlement_request(second, "2")).value("entitlement", -1), c.second);
    EXPECT_EQ(ask(entitlement_request(unpaid, "3")).value("entitlement", -1), 0);
    // Accounts with nothing are left out rather than listed with 0, so a saved figure of 0 must
    // give an empty object.
    Json by_account = Json::object();
    if (c.first > 0)
      by_account[first.id] = c.first;
    if (c.second > 0)
      by_account[second.id] = c.second;
    EXPECT_EQ(books()["federation"]["entitlement"], by_account);
  }
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

TEST_F(ServerBooksTest, AChargedCounterAskedAgainGetsItsReplyAndAnotherRequestOnItIsStale) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restarted" : "running");
    // The same model serves both passes, so each takes its own session; a shared one would find
    // counters 1 and 2 already used.
    const Key session(restarted ? 25 : 24);
    model_->server().credit_session(session.id, 100'000);
    auto question = [](const std::string& text) {
      return Json::array({Json{{"role", "user"}, {"content", text}}});
    };
    const Json first = ask(paid_chat(session, 1, kPaidModel, question("one")));
    ASSERT_EQ(first.value("kind", ""), "chat") << first;
    const Json second = ask(paid_chat(session, 2, kPaidModel, question("two")));
    ASSERT_EQ(second.value("kind", ""), "chat") << second;
    // Noted before any restart, so the checks below compare the new server with what the old one
    // held.
    const auto balance = model_->server().session_balance(session.id);
    const int charged = model_->server().chats_charged();
    if (restarted)
      restart();

    // An older counter's reply is still kept, balance and all.
    EXPECT_EQ(ask(paid_chat(session, 1, kPaidModel, question("one"))), first);
    EXPECT_EQ(ask(paid_chat(session, 2, kPaidModel, question("two"))), second);
    EXPECT_EQ(model_->server().chats_charged(), charged);
    EXPECT_EQ(model_->server().session_balance(session.id), balance);

    // A different question on a used counter gets no kept reply.
    EXPECT_EQ(ask(paid_chat(session, 2, kPaidModel, question("three"))).value("error", ""),
              "stale counter");
    // The refused question costs nothing either, so the third turn is reckoned from the same
    // balance.
    EXPECT_EQ(model_->server().session_balance(session.id), balance);
    // The next counter is charged as ever.
    const Json third = ask(paid_chat(session, 3, kPaidModel, question("three")));
    // The balance in the reply must be the earlier one less the price billed in that reply, which
    // shows that neither the repeats nor the refusal took anything.
    EXPECT_EQ(third.value("balance", std::uint64_t{0}),
              balance - third["usage"]["billing"]["priceKelvo"].get<std::uint64_t>());
  }
}

// A book withdrawn whole, and a payment of `tickets` from it.
struct Book {
  // Spending changes the wallet: a second payment from the same one uses its next tickets. A test
  // that wants the same tickets again has to keep a copy from before.
  ecash::Wallet wallet;
  ecash::KeyPairUser user;
  ecash::VerificationKeyAuth vk;
  std::vector<ecash::Signature> coin_sigs, date_sigs;
  std::uint32_t expiration_date = 0;

  // `pay_fill` fills the payment's info bytes, so two payments of the same tickets with different
  // fills are different payments and not one sent twice.
  Json redeem(const std::string& session, std::uint64_t tickets, std::uint8_t pay_fill) {
    ecash::PayInfo pay_info;
    pay_info.payinfo.fill(pay_fill);
    // One day, 86,400 s, before the book expires.
    const std::uint32_t spend_date = expiration_date - 86'400;
    auto payment = wallet.spend(*ecash::Parameters::create(100), vk, user.secret_key, pay_info, tickets,
                                date_sigs, coin_sigs, spend_date);
    EXPECT_TRUE(payment.has_value());
    Json r = Json::object();
    r["v"] = 1;
    r["kind"] = "redeem";
    r["id"] = "r";
    r["sessionId"] = session;
    r["payment"] = ecash::to_json(*payment);
    r["pay_info"] = Json(std::vector<int>(pay_info.payinfo.begin(), pay_info.payinfo.end()));
    r["spend_date"] = spend_date;
    return r;
  }
};

TEST_F(ServerBooksTest, ItsBooksOutliveARestart) {
  const Key account(26), session(27);
  // Credit bought by an invoice, a book withdrawn from it and two tickets
  // redeemed into a session that then pays for a turn.
  const std::string paid_invoice = ask(invoice(account, 2, "btc", "n")).value("invoiceId", "");
  ASSERT_FALSE(paid_invoice.empty());
  EXPECT_EQ(model_->invoices().pay(paid_invoice), std::nullopt);
  // Left unpaid until after the restart, to show that a pending invoice can still be paid then and
  // credits its account.
  const std::string pending_invoice = ask(invoice(account, 1, "btc", "m")).value("invoiceId", "");

  const Keys k = keys();
  const Withdrawal w(k.expiration_date);
  std::vector<ecash::PartialWallet> partial;
  // The shares come back one request at a time in signer order, so the loop's index is also the
  // signer's, and verification uses i + 1.
  for (std::size_t i = 0; i < k.signers.size(); ++i)
    partial.push_back(*ecash::issue_verify(k.signers[i], w.user.secret_key,
                                           record<ecash::BlindedSignature>(share(account, w)),
                                           w.info, i + 1));
  const Json raw_keys = ask(Json{{"v", 1}, {"kind", "coconut"}, {"id", "k"}, {"fed", "Keys"}});
  Book book{*ecash::aggregate_wallets(k.vk, w.user.secret_key, partial, w.info), w.user, k.vk,
            {}, {}, k.expiration_date};
  for (const Json& sig : raw_keys["fed"]["Keys"]["coin_sigs"])
    book.coin_sigs.push_back(record<ecash::Signature>(sig));
  for (const Json& sig : raw_keys["fed"]["Keys"]["date_sigs"])
    book.date_sigs.push_back(record<ecash::Signature>(sig));
  // Copied before anything is spent, so the same two tickets can be offered again further down.
  const ecash::Wallet unspent = book.wallet;
  const Json payment = book.redeem(session.id, 2, 1);
  // Two tickets are worth 2,000, so 1,000 each.
  EXPECT_EQ(ask(payment).value("balance", std::uint64_t{0}), 2'000u);
  const Json turn = ask(paid_chat(session, 1, kPaidModel,
                                  Json::array({Json{{"role", "user"}, {"content", "hello"}}})));
  const std::uint64_t balance = turn.value("balance", std::uint64_t{0});
  ASSERT_GT(balance, 0u) << turn;
  // Below 2,000 shows that the turn was charged, so the balance checked after the restart includes
  // both a credit and a charge.
  ASSERT_LT(balance, 2'000u);

  restart();
  EXPECT_EQ(model_->server().session_balance(session.id), balance);
  EXPECT_EQ(model_->server().session_counter(session.id), 1u);
  // The paid invoice of 2 USD brought 200,000, and the one book withdrawn took 100,000 of it.
  EXPECT_EQ(entitlement(account), 100'000u);
  EXPECT_EQ(model_->invoices().status(paid_invoice), "paid");
  EXPECT_EQ(model_->invoices().status(pending_invoice), "pending");
  EXPECT_EQ(model_->invoices().pay(pending_invoice), std::nullopt);
  // Paying the pending invoice of 1 USD adds 100,000 to the 100,000 left.
  EXPECT_EQ(entitlement(account), 200'000u);
  // A new invoice gets a new id.
  const std::string third_invoice = ask(invoice(account, 1, "btc", "o")).value("invoiceId", "");
  EXPECT_NE(third_invoice, paid_invoice);
  EXPECT_NE(third_invoice, pending_invoice);

  // The payment sent again is answered with what the session holds, not
  // credited twice; the same tickets spent anew are refused.
  EXPECT_EQ(ask(payment).value("balance", std::uint64_t{0}), balance);
  EXPECT_EQ(model_->server().session_balance(session.id), balance);
  // Puts the tickets back as if never spent. The new payment carries a fill of 2 where the first
  // had 1, so it can't be taken for a resend, and only the recorded serial numbers can give it
  // away.
  book.wallet = unspent;
  const std::string refused = ask(book.redeem(session.id, 2, 2)).value("error", "");
  EXPECT_TRUE(refused.starts_with("invalid payment: ")) << refused;
  EXPECT_EQ(model_->server().session_balance(session.id), balance);

  // The books hold what the server handled, nothing of the client's secrets.
  std::ifstream in(state_ / kBooksFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json secret = ecash::to_json(w.user.secret_key);
  // Looks for each text field of the user's secret key in the raw file; fields that are not
  // strings are passed over.
  for (const auto& [name, value] : secret.items())
    if (value.is_string()) {
      EXPECT_EQ(text.find(value.get<std::string>()), std::string::npos) << name;
    }
  EXPECT_EQ(text.find("BEGIN PRIVATE"), std::string::npos);
}

// The books are on disk before a reply that changed them leaves: when they
// cannot be written, the change is undone and the request gets no reply, as
// from a server that went down before it recorded anything, so the client
// keeps what it sent (a redemption's tickets too) to send again.
TEST_F(ServerBooksTest, BooksThatCannotBeWrittenAnswerNothingAndChargeNothing) {
  const Key session(27), account(28);
  model_->server().credit_session(session.id, 100'000);
  set_entitlement(account, 100'000);
  // The credit and the entitlement were set directly, so they are put on disk while writing still
  // works.
  ASSERT_TRUE(model_->server().flush_books());
  const Keys k = keys();
  // Keys and withdrawal are prepared before writing is blocked, so that just the chat and the
  // share request meet the failure.
  const Withdrawal w(k.expiration_date);
  const Json question = Json::array({Json{{"role", "user"}, {"content", "one"}}});
  // The temporary file the books are written to first; blocking it leaves the books already on
  // disk as they were.
  const fs::path blocked = state_ / (std::string(kBooksFile) + ".tmp");

  refusals_.clear();
  // The entry inside keeps the directory from being empty, so a plain remove could not clear it
  // out of the way.
  fs::create_directories(blocked / "x");  // the temporary file cannot be opened
  EXPECT_EQ(ask(paid_chat(session, 1, kPaidModel, question)), Json());
  EXPECT_EQ(share_reply(account, w), Json());
  EXPECT_EQ(model_->server().session_balance(session.id), 100'000u);
  EXPECT_EQ(model_->server().chats_charged(), 0);
  EXPECT_EQ(entitlement(account), 100'000u);
  EXPECT_EQ(model_->federation().withdrawals(), 0u);
  // One for the chat and one for the share request.
  ASSERT_EQ(refusals_.size(), 2u);
  for (const std::string& r : refusals_)
    EXPECT_NE(r.find(testing::ChatServer::kBooksNotKept), std::string::npos) << r;

  fs::remove_all(blocked);
  // Counter 1 and the same withdrawal are used again and accepted, which shows that the failed
  // attempts left neither a used counter nor a begun book.
  EXPECT_EQ(ask(paid_chat(session, 1, kPaidModel, question)).value("kind", ""), "chat");
  EXPECT_TRUE(share(account, w).is_object());
  const auto balance = model_->server().session_balance(session.id);
  EXPECT_LT(balance, 100'000u);
  // Shows that the retried requests reached the disk: the one charge, the lowered balance and the
  // book's 100,000 are all read back.
  restart();
  EXPECT_EQ(model_->server().session_balance(session.id), balance);
  EXPECT_EQ(model_->server().chats_charged(), 1);
  EXPECT_EQ(entitlement(account), 0u);
}

TEST_F(ServerBooksTest, BooksThatDoNotReadStopTheServerAndStayAsTheyAre) {
  // Three ways to be unreadable: text that is not JSON, a version other than 1, and a well-formed
  // file with a balance below zero. Each must stop the server from starting, as beginning with
  // empty books would lose what the file holds.
  const std::string cases[] = {
      "{not json",
      R"({"version":2,"chat":{},"federation":{},"invoices":{}})",
      R"({"version":1,"chat":{"sessions":[{"id":"s","publicKey":"","balance":-5,"counter":0,"replies":[]}],"chatsCharged":0},"federation":{},"invoices":{}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The fixture's model goes first, so the only one over the folder is the one built below.
    model_.reset();
    write_state_file(state_, kBooksFile, text);
    try {
      // Loading happens in the constructor, so reaching the next line means the bad books were
      // accepted.
      ChatModel model(options(state_));
      ADD_FAILURE() << "the books were taken";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("the chat server's books in " +
                                                    (state_ / kBooksFile).string() +
                                                    " do not read ("))
          << e.what();
    }
    std::ifstream in(state_ / kBooksFile);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline is the one write_state_file ends the file with; beyond it, a failed start must
    // not have changed a byte.
    EXPECT_EQ(kept, text + "\n");
  }
}

}  // namespace
}  // namespace tolvenmark::localnet
