// Invoices: the request, the option decoration, the checkout vetting and the
// answers, over the real Transport and the chat-server double.
#include "credit/invoice.h"

#include <gtest/gtest.h>

#include "account/account.h"
#include "qr/qr.h"
#include "qr/qr_decode.h"
#include "support/signature_check.h"
#include "support/transport/fixture.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

using transport::Transport;
using transport::testing::Fixture;
using transport::testing::server_address;

// The double's checkout link is on pay.card.example, a subdomain of this name, so it passes the
// vetting unless a test gives another domain.
constexpr std::string_view kDomain = "card.example";

// Gives each test a stored wallet with a new account, a host that points at it and the double to
// talk to. The tests then change one of these, such as the data directory, the account or a
// handler, and look at the answer or the request sent.
class InvoiceTest : public ::testing::Test {
 protected:
  InvoiceTest() {
    host.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      // The flag is read at each call, so a test can make the directory fail and come back without
      // building a new host.
      if (!dir_available)
        return std::unexpected(std::string("no home directory"));
      return tmp.path();
    };
    seed(true);
  }
  // Writes the server and the phrase over the stored wallet. With false the phrase stays empty and
  // so clears the stored one, while acct keeps the earlier account.
  void seed(bool with_account) {
    std::optional<wallet::SecretText> phrase;
    if (with_account) {
      acct.emplace(account::create_account());
      phrase = acct->mnemonic;
    }
    // A failed ASSERT leaves only seed, and the test that called it goes on.
    ASSERT_TRUE(wallet::update(tmp.path(), [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      w.server = server_address();
      w.mnemonic = phrase;
      return {};
    }));
  }
  // Runs one invoice request to its end. The domain is the checkout provider's; an empty one turns
  // every checkout link down.
  Answer create(std::uint32_t usd,
                std::optional<std::string> method,
                std::optional<bool> testnet,
                std::string domain = std::string(kDomain)) {
    return f.run(invoice(host, f.t(), usd, std::move(method), testnet, std::move(domain)));
  }
  // Needs at least one message already sent, as back() on an empty list is undefined. It reads the
  // newest, so call it right after the request in question.
  Json last_request() { return Json::parse(f.net->sent().back().bytes); }

  tolvenmark::testing::TempDir tmp;
  // Members are built before the constructor's body runs, so this keyring is in place when seed
  // writes the first phrase.
  tolvenmark::testing::ScopedMemoryKeyring ring;
  Fixture f;
  Host host;
  bool dir_available = true;
  std::optional<account::Account> acct;
};

// Follows one invoice from the signed request to the finished answer, then repeats it without a
// provider domain.
TEST_F(InvoiceTest, RequestIsSignedOverAmountAndNonce) {
  Answer a = create(25, "card", true);
  ASSERT_TRUE(a) << a.error();
  Json r = last_request();
  // The testnet key stands between sig and app, and is there only because this call passed true.
  EXPECT_EQ(tolvenmark::testing::key_order(r),
            "v,kind,id,publicKey,usd,method,nonce,sig,testnet,app");
  EXPECT_EQ(f.net->sent().back().surbs, kInvoiceSurbs);
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(r["kind"], "invoice.create");
  EXPECT_EQ(r["publicKey"], acct->public_key_pem);
  EXPECT_EQ(r["usd"], 25);
  EXPECT_EQ(r["method"], "card");
  EXPECT_EQ(r["testnet"], true);
  const std::string nonce = r["nonce"], id = r["id"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(id.size(), 32u);
  // The nonce and the request id have the same length, so this makes sure that one value is not
  // used for both.
  EXPECT_NE(nonce, id);
  // The signed text is the account id, ":invoice:", the amount, a colon and the nonce, which here
  // gives "...:invoice:25:" and the 32 characters.
  EXPECT_TRUE(tolvenmark::testing::python_verifies(
      acct->public_key_pem, acct->account_id + ":invoice:25:" + nonce, r["sig"].get<std::string>()));
  // The same signature must fail for 26, which shows that the amount is part of what is signed.
  EXPECT_FALSE(tolvenmark::testing::python_verifies(
      acct->public_key_pem, acct->account_id + ":invoice:26:" + nonce, r["sig"].get<std::string>()));

  // The double's answer, decorated and vetted.
  EXPECT_EQ(tolvenmark::testing::key_order(*a),
            "invoiceId,amountUsd,amountKelvo,expiresAt,instruction,options,checkout,testnet");
  EXPECT_EQ((*a)["amountKelvo"], 2500000);
  EXPECT_EQ((*a)["instruction"], "pay within the hour");
  EXPECT_EQ((*a)["checkout"], "https://pay.card.example/c/inv-1");
  EXPECT_EQ((*a)["testnet"], true);
  ASSERT_EQ((*a)["options"].size(), 2u);
  // The code is drawn from the option's own uri. The card option after it has a checkout link and
  // gets none.
  EXPECT_EQ((*a)["options"][0]["qr"], qr::qr_svg("bitcoin:tb1qtest?amount=0.0001"));
  EXPECT_EQ((*a)["options"][0]["destination"], "tb1qtest");
  EXPECT_FALSE((*a)["options"][1].contains("qr"));
  // Reading the picture back needs outside tools. Where they are missing, only the comparison with
  // qr_svg above is made.
  if (tolvenmark::testing::qr_tools_present()) {
    EXPECT_EQ(tolvenmark::testing::decode_qr_svg((*a)["options"][0]["qr"]),
              "bitcoin:tb1qtest?amount=0.0001");
  }

  // With no provider domain set no link is accepted.
  Answer plain = create(25, "card", std::nullopt, "");
  ASSERT_TRUE(plain);
  // The answer still succeeds; a link that fails the vetting becomes an empty string, not an
  // error.
  EXPECT_EQ((*plain)["checkout"], "");
}

// Method names are compared with exact letter case and fall back to "btc": "Card" and "ORU" are
// sent as "btc", while "card" and "oru" go through unchanged. An empty name and no name at all end
// the same way.
TEST_F(InvoiceTest, MethodsAndTheTestnetKey) {
  struct Case {
    std::optional<std::string> method;
    std::optional<bool> testnet;
    const char* sent;
  } cases[] = {
      {std::nullopt, std::nullopt, "btc"}, {"Card", false, "btc"}, {"ORU", std::nullopt, "btc"},
      {"card", false, "card"},             {"oru", true, "oru"},   {"btc", false, "btc"},
      {"", std::nullopt, "btc"},
  };
  for (const auto& c : cases) {
    Answer a = create(0, c.method, c.testnet);
    ASSERT_TRUE(a) << a.error();
    Json r = last_request();
    EXPECT_EQ(r["method"], c.sent) << c.method.value_or("none");
    // An amount of 0 is not refused on this side and is sent as it stands.
    EXPECT_EQ(r["usd"], 0);
    // Comparing the optional with true is false for both nullopt and false, so in either case the
    // request must leave the key out.
    EXPECT_EQ(r.contains("testnet"), c.testnet == true);
    EXPECT_EQ((*a)["testnet"], c.testnet == true);  // the double echoes it
  }
  EXPECT_EQ(normalize_method(std::nullopt), "btc");
}

// Only the first call reaches the server. The later ones stop at the data directory, the missing
// account or the phrase, in the order the test sets them up.
TEST_F(InvoiceTest, FailuresComeBackAsTheirTexts) {
  f.server.refuse("invoice.create", "invoices are paused");
  EXPECT_EQ(create(5, std::nullopt, std::nullopt).error(), "invoices are paused");
  dir_available = false;
  EXPECT_EQ(create(5, std::nullopt, std::nullopt).error(), "no home directory");
  EXPECT_EQ(f.run(invoice_status(host, f.t(), "inv-1")).error(), "no home directory");
  dir_available = true;
  // The directory works again by now, so the error that follows can only come from the wallet
  // having no phrase.
  seed(false);
  EXPECT_EQ(create(5, std::nullopt, std::nullopt).error(), std::string(kNoAccount));
  ASSERT_TRUE(wallet::update(tmp.path(), [&](wallet::Wallet& w) -> std::expected<void, std::string> {
    // Two words are too few for a recovery phrase. It is stored without complaint and refused only
    // when the invoice needs the account.
    w.mnemonic = wallet::SecretText("abandon abandon");
    return {};
  }));
  EXPECT_EQ(create(5, std::nullopt, std::nullopt).error(),
            "that is not a valid recovery phrase — check the words and their order");
  EXPECT_EQ(f.net->sent().size(), 1u);  // only the refused one went out
}

TEST_F(InvoiceTest, StatusAndCancel) {
  Answer s = f.run(invoice_status(host, f.t(), "inv-7"));
  ASSERT_TRUE(s) << s.error();
  Json r = last_request();
  // A status request names the invoice alone and carries no publicKey, nonce or sig.
  EXPECT_EQ(tolvenmark::testing::key_order(r), "v,kind,id,invoiceId,app");
  EXPECT_EQ(r["kind"], "invoice.status");
  EXPECT_EQ(r["invoiceId"], "inv-7");
  EXPECT_EQ(f.net->sent().back().surbs, kInvoiceSurbs);
  // Comparing the whole dump fixes the order of the keys as well as their values.
  EXPECT_EQ(s->dump(),
            R"({"status":"paid","entitlement":{"kelvo":500000},)"
            R"("watch":{"connected":true,"mode":"electrum"}})");
  // Members the server leaves out come back as null, so a reader of the answer can count on the
  // keys being there.
  f.server.on("invoice.status", [](const Json&) { return Json{{"status", "expired"}}; });
  EXPECT_EQ(f.run(invoice_status(host, f.t(), "x"))->dump(),
            R"({"status":"expired","entitlement":null,"watch":null})");

  // An empty invoice id is not stopped here: the request goes out and the double's answer is
  // passed on.
  Answer c = f.run(invoice_cancel(host, f.t(), ""));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(last_request()["kind"], "invoice.cancel");
  EXPECT_EQ(c->dump(), R"({"ok":true})");
  f.server.on("invoice.cancel", [](const Json&) { return Json::object(); });
  EXPECT_EQ(f.run(invoice_cancel(host, f.t(), "x"))->dump(), R"({"ok":null})");
  // A refusal without a text of its own is reported as "server error".
  f.server.refuse("invoice.cancel", std::nullopt);
  EXPECT_EQ(f.run(invoice_cancel(host, f.t(), "x")).error(), "server error");
}

TEST(InvoiceOptionsTest, DecorationTable) {
  Json options = Json::array({
      Json{{"method", "ZEL"}, {"uri", "zel:abc"}},
      Json{{"method", "zel"}, {"uri", "zel:abc"}, {"qr", "<svg>theirs</svg>"}},
      Json{{"method", "card"}, {"checkout", "https://x"}, {"qr", "<svg>theirs</svg>"}, {"n", 1}},
      Json{{"uri", 5}},
      "not an object",
      Json{{"method", "BTC"}},
      7,
  });
  Json d = decorate_options(options);
  // The indices shift after the dropped string: the BTC option was at position 5 of the input and
  // is now d[4].
  ASSERT_EQ(d.size(), 5u);  // the two non-objects dropped
  // Only the exact name "ZEL" selects the special drawing. The lower-case "zel" in d[1] gets the
  // ordinary one for the same uri.
  EXPECT_EQ(d[0]["qr"], qr::qr_svg_zel("zel:abc"));
  EXPECT_NE(d[0]["qr"].get<std::string>().find("#7A5FFF"), std::string::npos);
  EXPECT_EQ(d[1]["qr"], qr::qr_svg("zel:abc"));  // ours, not the server's
  // A card option loses the qr the server sent and gets no new one, while members the decoration
  // does not know, such as n, are kept.
  EXPECT_EQ(d[2], (Json{{"method", "card"}, {"checkout", "https://x"}, {"n", 1}}));
  // A uri that is not a string keeps its value, but the code is drawn as for an empty text. A
  // missing uri, as in d[4], is treated the same way.
  EXPECT_EQ(d[3], (Json{{"uri", 5}, {"qr", qr::qr_svg("")}}));
  EXPECT_EQ(d[4]["qr"], qr::qr_svg(""));
  // Anything other than an array gives an empty array, even a single object that would be a good
  // option inside one.
  EXPECT_EQ(decorate_options(Json{{"method", "BTC"}}), Json::array());
  EXPECT_EQ(decorate_options(nullptr), Json::array());
}

TEST(InvoiceOptionsTest, CheckoutTable) {
  const std::string_view d = "pay.example";
  struct Case {
    const char* link;
    bool accepted;
  } cases[] = {
      {"https://pay.example", true},
      {"https://shop.pay.example/checkout/123?x=1#top", true},
      {"https://pay.example/", true},
      {"https://pay.example:443/x", false},
      {"http://pay.example/x", false},
      {"HTTPS://pay.example/x", false},
      {"https://evil.example/pay.example", false},
      {"https://xpay.example/", false},
      {"https://pay.example.evil/", false},
      {"https://evil.example?.pay.example/", false},
      {"https://evil.example#.pay.example", false},
      {"https://evil.example\\.pay.example/", false},
      {"https://user@pay.example/", false},
      {"https://user:pw@pay.example/", false},
      {"https://pay.example?x=1", false},
      {"https://pay%2Eexample/", false},
      {"https://pay.example/a b", false},
      {"https://pay.example/\tx", false},
      {"https://pay.example/\x7f", false},
      {"https://[::1]/", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkout_accepted(c.link, d), c.accepted) << c.link;
    // With an empty domain even the links accepted above must fail, because otherwise every host
    // would end in it.
    EXPECT_FALSE(checkout_accepted(c.link, "")) << c.link;
  }

  // Only the first card option is looked at.
  Json first_bad = Json::array({Json{{"method", "BTC"}, {"checkout", "https://pay.example/"}},
                                Json{{"method", "card"}, {"checkout", "http://pay.example/"}},
                                Json{{"method", "card"}, {"checkout", "https://pay.example/"}}});
  // The BTC option's link would pass but is skipped for its method. The first card's link is plain
  // http, and the good card after it is not tried.
  EXPECT_EQ(choose_checkout(first_bad, d), "");
  Json good = Json::array({Json{{"method", "card"}, {"checkout", "https://a.pay.example/x"}}});
  EXPECT_EQ(choose_checkout(good, d), "https://a.pay.example/x");
  EXPECT_EQ(choose_checkout(Json::array({Json{{"method", "card"}, {"checkout", 5}}}), d), "");
  EXPECT_EQ(choose_checkout(Json::array(), d), "");
}

TEST(InvoiceOptionsTest, AnswerOfASparseReply) {
  // All eight keys are present even for an empty reply: the missing values are null, and options,
  // checkout and testnet get their empty forms.
  EXPECT_EQ(invoice_answer(Json::object(), "pay.example").dump(),
            R"({"invoiceId":null,"amountUsd":null,"amountKelvo":null,"expiresAt":null,)"
            R"("instruction":null,"options":[],"checkout":"","testnet":false})");
  // Options that are no array become an empty one, and only a real true counts as testnet, so
  // "yes" gives false. The invoiceId is passed on with whatever type it has.
  Json odd = invoice_answer(Json{{"options", "none"}, {"testnet", "yes"}, {"invoiceId", 4}}, "x");
  EXPECT_EQ(odd["options"], Json::array());
  EXPECT_EQ(odd["testnet"], false);
  EXPECT_EQ(odd["invoiceId"], 4);
}

}  // namespace
}  // namespace tolvenmark::credit
