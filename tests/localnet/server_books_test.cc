// What the local chat server remembers of the money it handled: a withdrawal
// asked again gets its shares again and is charged once, and a charged
// counter asked again gets its reply without a second charge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/json_reader.h"
#include "ecash/ecash.h"
#include "ecash/records.h"
#include "localnet/chat_model.h"
#include "localnet/server_requests.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using namespace test_requests;

template <typename T>
T record(const Json& j) {
  auto doc = common::JsonDocument::parse(j.dump());
  EXPECT_TRUE(doc.has_value()) << j;
  auto value = ecash::from_json<T>(doc->root());
  EXPECT_TRUE(value.has_value()) << j;
  return *value;
}

class ServerBooksTest : public ::testing::Test {
 protected:
  ServerBooksTest() { start(); }

  void start() {
    crypto::Array<32> seed{};
    seed.fill(3);
    model_ = std::make_unique<ChatModel>(ChatModelOptions{seed, std::chrono::milliseconds(0), false});
    model_->server().on_refusal([this](std::string what) { refusals_.push_back(std::move(what)); });
  }

  Json ask(Json request) {
    request["app"] = "localnet-test";
    const std::string text = request.dump();
    auto out = model_->server().handle(common::as_bytes(text));
    if (out.size() != 1 || out[0].batch.size() != 1)
      return Json();
    return Json::parse(out[0].batch[0].begin(), out[0].batch[0].end());
  }

  struct Keys {
    ecash::VerificationKeyAuth vk;
    std::vector<ecash::VerificationKeyAuth> signers;
    std::uint32_t expiration_date = 0;
  };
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
    return ask(test_requests::withdraw(account, ecash::to_json(w.user.public_key),
                                       ecash::to_json(w.request), ++nonce_));
  }
  Json share(const Key& account, const Withdrawal& w) {
    const Json reply = share_reply(account, w);
    EXPECT_TRUE(reply.contains("fed") && reply["fed"].contains("Withdraw")) << reply;
    return reply.value("fed", Json::object()).value("Withdraw", Json::object()).value("blinded", Json());
  }

  std::unique_ptr<ChatModel> model_;
  std::vector<std::string> refusals_;
  int nonce_ = 0;
};

TEST_F(ServerBooksTest, AWithdrawalAskedAgainGetsTheSameSharesAndIsChargedOnce) {
  const Key account(21);
  const Keys k = keys();
  ASSERT_EQ(k.signers.size(), 5u);
  model_->federation().set_entitlement(1'000'000);
  struct Case {
    std::size_t interrupted_after;
  } cases[] = {{1}, {2}, {5}};
  std::uint64_t entitlement = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interrupted_after);
    const Withdrawal w(k.expiration_date);
    std::vector<Json> shares;
    for (std::size_t i = 0; i < c.interrupted_after; ++i)
      shares.push_back(share(account, w));
    entitlement -= 100'000;
    EXPECT_EQ(model_->federation().entitlement(), entitlement);
    // Resumed: the missing signers in order, then one more, which starts
    // over at the first signer with the very share it gave before.
    for (std::size_t i = c.interrupted_after; i < k.signers.size(); ++i)
      shares.push_back(share(account, w));
    EXPECT_EQ(share(account, w), shares[0]);
    EXPECT_EQ(model_->federation().entitlement(), entitlement);

    std::vector<ecash::PartialWallet> partial;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      auto verified = ecash::issue_verify(k.signers[i], w.user.secret_key,
                                          record<ecash::BlindedSignature>(shares[i]), w.info, i + 1);
      ASSERT_TRUE(verified.has_value()) << "signer " << i;
      partial.push_back(*verified);
    }
    EXPECT_TRUE(ecash::aggregate_wallets(k.vk, w.user.secret_key, partial, w.info).has_value());
  }
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

TEST_F(ServerBooksTest, ABegunWithdrawalNeedsNoEntitlementButANewOneOrAnotherAccountsDoes) {
  const Key account(22), other(23);
  const Keys k = keys();
  model_->federation().set_entitlement(100'000);
  const Withdrawal w(k.expiration_date);
  const Json first = share(account, w);
  EXPECT_EQ(model_->federation().entitlement(), 0u);

  EXPECT_EQ(share_reply(other, w).value("error", ""), "not enough entitlement for a ticket book");
  EXPECT_EQ(share_reply(account, Withdrawal(k.expiration_date)).value("error", ""),
            "not enough entitlement for a ticket book");
  const Json second = share(account, w);
  EXPECT_TRUE(second.is_object());
  EXPECT_NE(second, first);
  EXPECT_EQ(model_->federation().withdrawals(), 1u);
}

TEST_F(ServerBooksTest, AChargedCounterAskedAgainGetsItsReplyAndAnotherRequestOnItIsStale) {
  const Key session(24);
  model_->server().credit_session(session.id, 100'000);
  auto question = [](const std::string& text) {
    return Json::array({Json{{"role", "user"}, {"content", text}}});
  };
  const Json first = ask(paid_chat(session, 1, kPaidModel, question("one")));
  ASSERT_EQ(first.value("kind", ""), "chat") << first;
  const Json second = ask(paid_chat(session, 2, kPaidModel, question("two")));
  ASSERT_EQ(second.value("kind", ""), "chat") << second;
  const auto balance = model_->server().session_balance(session.id);
  const int charged = model_->server().chats_charged();

  // An older counter's reply is still kept, balance and all.
  EXPECT_EQ(ask(paid_chat(session, 1, kPaidModel, question("one"))), first);
  EXPECT_EQ(ask(paid_chat(session, 2, kPaidModel, question("two"))), second);
  EXPECT_EQ(model_->server().chats_charged(), charged);
  EXPECT_EQ(model_->server().session_balance(session.id), balance);

  // A different question on a used counter gets no kept reply.
  EXPECT_EQ(ask(paid_chat(session, 2, kPaidModel, question("three"))).value("error", ""),
            "stale counter");
  EXPECT_EQ(model_->server().session_balance(session.id), balance);
}

}  // namespace
}  // namespace tolvenmark::localnet
