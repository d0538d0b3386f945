// The local chat server's test switches and the control endpoint that flips
// them: prices the client calls fair until overcharge is on, invoices paid
// by the endpoint or by auto-pay, a withdrawal share that stops verifying,
// and requests the endpoint cannot read refused with a reason.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/billing.h"
#include "chat/price_check.h"
#include "chat/pricing.h"
#include "common/base64.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "crypto/ed25519.h"
#include "crypto/sha2.h"
#include "ecash/ecash.h"
#include "ecash/records.h"
#include "localnet/chat_model.h"
#include "localnet/control.h"
#include "localnet/network.h"
#include "localnet/server_requests.h"
#include "support/gateway/mix_gateway.h"

namespace tolvenmark::localnet {
namespace {

namespace fs = std::filesystem;
using testing::Json;

using test_requests::Key;
using test_requests::sha256_hex;

// Fixture that gives each test its own network, chat model and control endpoint. Chat, invoice and
// ecash requests are handed to the model's server in-process through ask(), while switches and
// payments go over a real local socket through post() and get(), so a test can flip a switch by
// one path and see its effect by the other.
class SwitchesTest : public ::testing::Test {
 protected:
  // The process id and the test name together form the directory name, so tests running at once in
  // separate processes do not share state on disk.
  SwitchesTest()
      : state_(fs::temp_directory_path() /
               ("tolvenmark-switches-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        network_({state_, 1}),
        model_(ChatModelOptions{network_.secret_for("chat-server/federation"),
                                std::chrono::milliseconds(0), false, {}}),
        control_(network_, model_) {
    // Registered in the constructor body because the callback writes to refusals_, which is the
    // last member to be constructed.
    model_.server().on_refusal([this](std::string what) { refusals_.push_back(std::move(what)); });
  }
  ~SwitchesTest() override { fs::remove_all(state_); }

  // Yields null unless the server gives exactly one reply, so a silent server shows up as a failed
  // check on the reply's fields.
  Json ask(Json request) { return test_requests::ask(model_.server(), std::move(request)); }

  // Builds, signs and sends one paid turn holding a single user message. Sending the same session,
  // counter and question again produces the same request, which is how a test plays a client that
  // lost the reply.
  Json paid_chat(const Key& session, std::uint64_t counter, const std::string& question) {
    const Json messages = Json::array({Json{{"role", "user"}, {"content", question}}});
    // This object is only hashed, not sent. Its dumped text is what the signature covers, so its
    // keys, their order and the null maxTokens all matter, although the request below has no
    // maxTokens field.
    Json body = Json::object();
    body["model"] = kPaidModel;
    body["messages"] = messages;
    body["maxTokens"] = nullptr;
    // For counter 2 the signed text is the session id, ":2:" and the 64 hex digits of the body's
    // hash, which ties the signature to one session, one turn and one question.
    const std::string sig =
        session.sign(fmt::format("{}:{}:{}", session.id, counter, sha256_hex(body.dump())));
    Json r = Json::object();
    r["v"] = 1;
    r["kind"] = "chat";
    r["id"] = fmt::format("chat-{}", counter);
    r["model"] = kPaidModel;
    r["messages"] = messages;
    r["stream"] = false;
    r["sessionId"] = session.id;
    r["counter"] = counter;
    r["sig"] = sig;
    r["publicKey"] = session.pem;
    r["chunkedImages"] = true;
    return ask(r);
  }

  // The nonce is fixed, so two calls with the same account and amount send identical requests. The
  // server is still expected to open a new invoice for the second.
  Json create_invoice(const Key& account, std::uint64_t usd) {
    return ask(test_requests::invoice(account, usd, "btc", "n1"));
  }

  // Needs no key or signature, just the invoice id. With auto-pay on, asking is also what settles
  // an invoice that has come due.
  Json invoice_status(const std::string& id) {
    return ask(Json{{"v", 1}, {"kind", "invoice.status"}, {"id", "s"}, {"invoiceId", id}});
  }

  // Reuses one nonce on every call; the tests read the entitlement several times and expect the
  // current figure each time.
  Json entitlement(const Key& account) {
    return ask(test_requests::entitlement_request(account, "n2"));
  }

  // A status of 0 means the answer was too short to hold a status line.
  struct Reply {
    unsigned status = 0;
    std::string body;
  };
  // One request to the control endpoint, as raw bytes on a fresh connection.
  Reply http(const std::string& raw) {
    namespace asio = boost::asio;
    // Never run: the connect, write and read calls below are all blocking ones.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const std::string url = control_.url();
    // Takes the digits after the last colon, so a URL ending in ":8080" gives 8080. A slash after
    // the port would do no harm, since stoi stops at the first character that is not a digit.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      // The bytes are appended before the error is looked at, so whatever came with the last read
      // is kept. The peer closing the connection arrives here as an error and ends the loop.
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      out.append(buffer, n);
      if (ec)
        break;
      // One answer per connection here: stop once its body is complete.
      const auto head_end = out.find("\r\n\r\n");
      const auto length_at = out.find("Content-Length: ");
      // Waiting for the blank line first means the length has arrived in full before it is parsed.
      // The 4 skips the blank line and the 16 skips "Content-Length: "; with the head ending at 80
      // and a length of 5, reading stops at 89 bytes. An answer without that header is read until
      // the connection closes.
      if (head_end != std::string::npos && length_at != std::string::npos &&
          out.size() >= head_end + 4 + std::stoul(out.substr(length_at + 16)))
        break;
    }
    Reply r;
    // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
    if (out.size() > 12)
      r.status = static_cast<unsigned>(std::stoi(out.substr(9, 3)));
    if (const auto at = out.find("\r\n\r\n"); at != std::string::npos)
      r.body = out.substr(at + 4);
    return r;
  }
  // The length is counted in bytes from the body itself, so an empty body is sent as length 0.
  // Tests that need a malformed request call http() directly.
  Reply post(const std::string& target, const std::string& body) {
    return http("POST " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  Reply get(const std::string& target) {
    return http("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  // The order of these members matters: network_ is built from state_, model_ takes a secret from
  // network_, and control_ is given both.
  fs::path state_;
  LocalNetwork network_;
  ChatModel model_;
  ControlEndpoint control_;
  // What the chat server reported as refused, oldest first. Refusals by the control endpoint do
  // not land here.
  std::vector<std::string> refusals_;
};

// Takes the client's own estimate F as the yardstick: an honest turn costs F and an overcharged
// one 4F + 51. The session balance is followed through both, so a wrong or repeated charge would
// show.
TEST_F(SwitchesTest, PaidTurnsCostTheFairPriceUntilOverchargeIsOn) {
  const Key session(7);
  model_.server().credit_session(session.id, 100'000);
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "how far is the moon?"}}});
  // The model answers with the question behind "answer: ". The estimate depends on the reply text,
  // so this must match what the server will say.
  const std::string text = "answer: how far is the moon?";
  const auto fair = chat::fair_price_estimate(kPaidModel, messages, text);
  ASSERT_TRUE(fair.has_value());
  // With an estimate of 0 the honest comparison below would also pass for a server that charged
  // nothing.
  ASSERT_GT(*fair, 0u);

  const Json honest = paid_chat(session, 1, "how far is the moon?");
  ASSERT_EQ(honest.value("kind", ""), "chat") << honest;
  EXPECT_EQ(honest["usage"]["billing"]["priceKelvo"], *fair);
  EXPECT_EQ(honest["balance"], 100'000 - *fair);
  EXPECT_TRUE(chat::price_check(honest, kPaidModel, messages, "honest-server").is_null());

  const Reply on = post("/switch/overcharge", R"({"on":true})");
  EXPECT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(Json::parse(on.body)["overcharge"], true);
  const Json greedy = paid_chat(session, 2, "how far is the moon?");
  // If F were 10, this turn would cost 91.
  EXPECT_EQ(greedy["usage"]["billing"]["priceKelvo"], 4 * *fair + 51);
  const Json warning = chat::price_check(greedy, kPaidModel, messages, "greedy-server");
  EXPECT_EQ(warning.value("kind", ""), "overcharge") << warning;
  EXPECT_EQ(warning["charged"], 4 * *fair + 51);

  // The same request again (a lost reply): the stored answer, no new charge.
  const int charged = model_.server().chats_charged();
  EXPECT_EQ(paid_chat(session, 2, "how far is the moon?"), greedy);
  EXPECT_EQ(model_.server().chats_charged(), charged);
  // F for the first turn and 4F + 51 for the second, with nothing for the repeat. If F were 10,
  // that leaves 100,000 - 10 - 91 = 99,899.
  EXPECT_EQ(model_.server().session_balance(session.id), 100'000 - 5 * *fair - 51);

  // The next turn uses a fresh counter, because counter 2 would bring back the stored, overcharged
  // answer whatever the switch says.
  EXPECT_EQ(post("/switch/overcharge", R"({"on":false})").status, 200u);
  EXPECT_EQ(paid_chat(session, 3, "how far is the moon?")["usage"]["billing"]["priceKelvo"], *fair);
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

// Recomputes the bill from the token counts in the reply and compares it both with the server's
// charge and with the client's estimate, so the three cannot drift apart unnoticed.
TEST_F(SwitchesTest, TheTokenCountsOfAReplyAddUpToItsCharge) {
  const Key session(8);
  model_.server().credit_session(session.id, 1'000'000);
  auto table = chat::PricingTable::parse(chat::PRICING_JSON);
  ASSERT_TRUE(table.has_value());
  const chat::ModelPrice price = table->price(kPaidModel);
  // Inputs where counting could go wrong: four characters that take twelve UTF-8 bytes, several
  // roles in one request, and an empty question, which must still count at least one input token.
  struct Case {
    const char* name;
    Json messages;
  } cases[] = {
      {"one question", Json::array({Json{{"role", "user"}, {"content", "how far is the moon?"}}})},
      {"three-byte characters",
       Json::array({Json{{"role", "user"}, {"content", "\u6708\u306f\u3069\u3053"}}})},
      {"a conversation",
       Json::array({Json{{"role", "system"}, {"content", "be brief"}},
                    Json{{"role", "user"}, {"content", "hi"}},
                    Json{{"role", "assistant"}, {"content", "answer: hi"}},
                    Json{{"role", "user"}, {"content", std::string(997, 'x')}}})},
      {"an empty question", Json::array({Json{{"role", "user"}, {"content", ""}}})},
  };
  // Raised before each use, so the turns are numbered from 1 and none is taken for a repeat of an
  // earlier one in the same session.
  std::uint64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = test_requests::paid_chat(session, ++counter, kPaidModel, c.messages);
    const Json reply = ask(r);
    ASSERT_EQ(reply.value("kind", ""), "chat") << reply;
    const Json& usage = reply["usage"];
    chat::TokenUsage tokens;
    // A missing count becomes 0 and then fails the checks for more than zero below, instead of
    // throwing.
    tokens.input_tokens = usage.value("inputTokens", std::uint64_t{0});
    tokens.text_output_tokens = usage.value("outputTokens", std::uint64_t{0});
    EXPECT_GT(tokens.input_tokens, 0u);
    EXPECT_GT(tokens.text_output_tokens, 0u);
    // The page's billing line: these counts at the table's price and the
    // client's markup are the charge, which is the client's own estimate.
    const chat::BillingResult bill =
        chat::compute_billing(price, tokens, 1, true, chat::kFairMarkup);
    EXPECT_EQ(usage["billing"]["priceKelvo"], bill.charge);
    EXPECT_EQ(bill.charge,
              chat::fair_price_estimate(kPaidModel, c.messages, reply["text"].get<std::string>()));
    EXPECT_EQ(usage["billing"]["costKelvo"], bill.fair_cost);
    EXPECT_EQ(usage["billing"]["estimated"], true);
    EXPECT_EQ(usage["billing"]["fallbackPrice"], false);
    EXPECT_EQ(usage["billing"]["model"], kPaidModel);
    EXPECT_EQ(usage["billing"]["pricingVersion"], table->version());
  }
  // A free turn counts its tokens too and costs nothing.
  Json free_turn = Json::object();
  // A free turn carries no session, counter, signature or key.
  free_turn["v"] = 1;
  free_turn["kind"] = "chat";
  free_turn["id"] = "free";
  free_turn["model"] = kFreeModel;
  free_turn["messages"] = Json::array({Json{{"role", "user"}, {"content", "hello there"}}});
  free_turn["stream"] = false;
  free_turn["chunkedImages"] = true;
  const Json free_reply = ask(free_turn);
  // The counts fit four characters to a token, rounded up: 12 characters give 3, and the 19 of the
  // answer give 5.
  EXPECT_EQ(free_reply["usage"]["inputTokens"], 3);   // "hello there\n"
  EXPECT_EQ(free_reply["usage"]["outputTokens"], 5);  // "answer: hello there"
  EXPECT_EQ(free_reply["usage"]["billing"]["priceKelvo"], 0);
  EXPECT_EQ(free_reply["usage"]["billing"]["costKelvo"], 0.0);
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

TEST_F(SwitchesTest, AnInvoicePaidThroughTheEndpointCreditsTheEntitlementOnce) {
  const Key account(9);
  const Json invoice = create_invoice(account, 1);
  ASSERT_TRUE(invoice.contains("invoiceId")) << invoice;
  // One dollar buys 100,000.
  EXPECT_EQ(invoice["amountKelvo"], 100'000);
  EXPECT_TRUE(invoice["options"][0]["uri"].is_string());
  const auto expires = std::chrono::milliseconds(invoice["expiresAt"].get<std::int64_t>());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GT(expires, now);
  // The clock was read after the invoice came back, so a lifetime of exactly one hour still
  // passes.
  EXPECT_LE(expires, now + std::chrono::hours(1));
  const std::string id = invoice["invoiceId"];
  // This second invoice is never paid, so the entitlement checked below can come only from the
  // first.
  EXPECT_NE(create_invoice(account, 1)["invoiceId"], id);

  EXPECT_EQ(invoice_status(id)["status"], "pending");
  EXPECT_EQ(entitlement(account)["entitlement"], 0);
  const Reply paid = post("/invoice/" + id + "/pay", "");
  EXPECT_EQ(paid.status, 200u) << paid.body;
  EXPECT_EQ(invoice_status(id)["status"], "paid");
  EXPECT_EQ(entitlement(account)["entitlement"], 100'000);

  // Paying twice, paying an unknown invoice and an id with a slash in it each get their own status
  // and text.
  struct Case {
    std::string target;
    unsigned status;
    std::string text;
  } cases[] = {
      {"/invoice/" + id + "/pay", 409, "invoice " + id + " is paid\n"},
      {"/invoice/inv-404/pay", 404, "no invoice inv-404\n"},
      {"/invoice/a/b/pay", 400, "an invoice id holds no \"/\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = post(c.target, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // The second payment attempt was refused with 409 and must not have credited the account again.
  EXPECT_EQ(entitlement(account)["entitlement"], 100'000);
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

// Covers an invoice opened before the switch was turned on as well as one opened after it.
TEST_F(SwitchesTest, AutoPayMarksEachInvoicePaidOnceItsDelayPassed) {
  const Key account(11);
  const std::string before = create_invoice(account, 2)["invoiceId"];
  // Still pending although the delay is 0, because auto-pay is off.
  EXPECT_EQ(invoice_status(before)["status"], "pending");
  EXPECT_EQ(post("/switch/auto-pay", R"({"on":true})").status, 200u);
  EXPECT_EQ(Json::parse(get("/switches").body)["autoPay"], true);
  // The delay here is 0: the next look at the book settles it.
  EXPECT_EQ(invoice_status(before)["status"], "paid");
  const std::string after = create_invoice(account, 3)["invoiceId"];
  // settle_due() returns the invoices it has just settled. The earlier one is absent because the
  // status request above already settled it.
  EXPECT_EQ(model_.invoices().settle_due(), std::vector<std::string>{after});
  // Two dollars and three dollars at 100,000 each.
  EXPECT_EQ(entitlement(account)["entitlement"], 500'000);
}

// Withdraws three times with the switch off, on and off again, so the failure in the middle can be
// put down to the switch and not to the keys or the request.
TEST_F(SwitchesTest, BadShareMakesTheFirstSignersShareFailItsCheck) {
  const Key account(13);
  // Credits the account directly, with no invoice involved.
  model_.federation().credit_entitlement(account.id, 1'000'000);
  const Json keys = ask(Json{{"v", 1}, {"kind", "coconut"}, {"id", "k"}, {"fed", "Keys"}});
  ASSERT_TRUE(keys.contains("fed") && keys["fed"].contains("Keys")) << keys;
  const Json& k = keys["fed"]["Keys"];
  EXPECT_EQ(k["total_coins"], 100);
  EXPECT_GT(k["expiration_date"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(
                (std::chrono::system_clock::now() + std::chrono::hours(48)).time_since_epoch())
                .count());
  // The ecash readers take a JsonDocument, so the key is dumped to text and parsed again. Entry 0
  // of the list belongs to signer 1, the index given to issue_verify below.
  auto doc = common::JsonDocument::parse(k["auth_vks"][0].dump());
  ASSERT_TRUE(doc.has_value());
  auto vk = ecash::from_json<ecash::VerificationKeyAuth>(doc->root());
  ASSERT_TRUE(vk.has_value());
  const auto expiry = k["expiration_date"].get<std::uint32_t>();

  const ecash::KeyPairUser user = ecash::generate_keypair_user();
  // The first share of a new withdrawal, as the client asks signer 1.
  auto first_share = [&](int nonce) {
    // The result is a pair: the first half goes to the signer, and the second stays here because
    // checking the share needs it.
    auto request = ecash::withdrawal_request(user.secret_key, expiry, 1);
    // EXPECT is used inside this lambda because the ASSERT macros work only in functions returning
    // void, and this one returns a bool.
    EXPECT_TRUE(request.has_value());
    Json r = Json::object();
    r["v"] = 1;
    r["kind"] = "coconut";
    r["id"] = "w";
    r["fed"] = Json{{"Withdraw", Json{{"user_pk", ecash::to_json(user.public_key)},
                                      {"req", ecash::to_json(request->first)}}}};
    r["publicKey"] = account.pem;
    r["nonce"] = std::to_string(nonce);
    // The nonce is part of the signed text, so each withdrawal carries its own signature.
    r["sig"] = account.sign(account.id + ":withdraw:coconut:" + std::to_string(nonce));
    const Json reply = ask(r);
    auto blinded_doc = common::JsonDocument::parse(reply["fed"]["Withdraw"]["blinded"].dump());
    EXPECT_TRUE(blinded_doc.has_value()) << reply;
    auto blinded = ecash::from_json<ecash::BlindedSignature>(blinded_doc->root());
    EXPECT_TRUE(blinded.has_value());
    // True when the blinded share checks out against the first signer's key.
    return ecash::issue_verify(*vk, user.secret_key, *blinded, request->second, 1).has_value();
  };
  EXPECT_TRUE(first_share(1));
  EXPECT_EQ(post("/switch/bad-share", R"({"on":true})").status, 200u);
  // The reply must still parse as a blinded signature, so the bad share is well formed and fails
  // only in the final check.
  EXPECT_FALSE(first_share(2));
  EXPECT_EQ(post("/switch/bad-share", R"({"on":false})").status, 200u);
  EXPECT_TRUE(first_share(3));
  EXPECT_TRUE(refusals_.empty()) << ::testing::PrintToString(refusals_);
}

TEST_F(SwitchesTest, TheEndpointRefusesWhatItCannotReadWithAReason) {
  // The content lengths match the bodies, so the endpoint gets whole requests and refuses them for
  // what they say. The second body, for instance, is nine bytes: a number where a boolean belongs,
  // then a stray character.
  struct Case {
    std::string raw;
    unsigned status;
    std::string starts;
  } cases[] = {
      {"POST /switch/overcharge HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400,
       "the body must be {\"on\": true} or {\"on\": false}"},
      {"POST /switch/overcharge HTTP/1.1\r\nContent-Length: 9\r\n\r\n{\"on\":1}x", 400,
       "the body must be"},
      {"POST /switch/teleport HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"on\":true}", 404,
       "no switch \"teleport\""},
      {"GET /switch/overcharge HTTP/1.1\r\n\r\n", 405, "use POST"},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404, "no such control: GET /nowhere"},
      {"this is not http\r\n\r\n", 400, "malformed request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Reply r = http(c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  // Nothing was switched by any of them.
  EXPECT_EQ(nlohmann::json::parse(get("/switches").body),
            (nlohmann::json{{"overcharge", false},
                            {"badShare", false},
                            {"autoPay", false},
                            {"outOfBandwidth", false}}));
  const Reply on = post("/switch/out-of-bandwidth", R"({"on":true})");
  EXPECT_EQ(Json::parse(on.body)["outOfBandwidth"], true);
  // This switch takes effect in the network's gateway, not in the chat model.
  EXPECT_TRUE(network_.gateway(0).out_of_bandwidth());
}

TEST_F(SwitchesTest, RequestsFailingACheckAreReportedAsRefusals) {
  const Key session(15), other(16);
  // Built by hand because the invoice helper signs with the same key it names, and this request
  // needs the two to differ.
  Json wrong = Json::object();
  wrong["v"] = 1;
  wrong["kind"] = "invoice.create";
  wrong["id"] = "x";
  wrong["publicKey"] = session.pem;
  wrong["usd"] = 1;
  wrong["method"] = "btc";
  wrong["nonce"] = "n";
  // The signed text is the right one for this invoice; only the key is wrong.
  wrong["sig"] = other.sign(session.id + ":invoice:1:n");
  EXPECT_EQ(ask(wrong)["error"], "bad account signature");
  const std::string junk = "{not json";
  // Bytes that are not JSON get no reply at all, yet they are still reported as a refusal.
  EXPECT_TRUE(model_.server().handle(common::as_bytes(junk)).empty());
  model_.server().credit_session(session.id, 0);
  // An empty session is answered with an error but is missing from the list below, so running out
  // of balance does not count as a refusal.
  EXPECT_EQ(paid_chat(session, 1, "hi")["error"], "not enough KELVO in this session");
  EXPECT_EQ(refusals_, (std::vector<std::string>{
                           "chat server: refused \"invoice.create\": bad account signature",
                           "chat server: refused a request: bytes that are not JSON"}));
}

}  // namespace
}  // namespace tolvenmark::localnet

namespace tolvenmark::localnet {
namespace {

TEST(ChatModelTest, TheFederationKeysComeFromTheSeedSoHeldBooksOutliveARestart) {
  // Each call builds a new model and destroys it on return, so calling twice with one seed acts as
  // a restart.
  auto vk_of = [](std::uint8_t seed) {
    crypto::Array<32> s{};
    s.fill(seed);
    ChatModel model(ChatModelOptions{s, std::chrono::milliseconds(0), false, {}});
    // Goes straight to handle(), so the "app" field that ask() would add is written out here.
    const std::string text = R"({"v":1,"kind":"coconut","id":"k","fed":"Keys","app":"t"})";
    auto out = model.server().handle(common::as_bytes(text));
    EXPECT_EQ(out.size(), 1u);
    return Json::parse(out.at(0).batch.at(0).begin(),
                       out.at(0).batch.at(0).end())["fed"]["Keys"]["vk"];
  };
  const Json first = vk_of(1);
  // Without this check, two replies lacking the key would both give null and compare as equal.
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(vk_of(1), first);
  EXPECT_NE(vk_of(2), first);
}

}  // namespace
}  // namespace tolvenmark::localnet
