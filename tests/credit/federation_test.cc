// Federation messages: the request forms, the strict response decoder and
// fed_call over the real Transport and the chat-server double.
#include "credit/federation.h"

#include <gtest/gtest.h>

#include "account/account.h"
#include "ecash/ecash.h"
#include "support/signature_check.h"
#include "support/transport/fixture.h"

namespace tolvenmark::credit {
namespace {

using namespace std::chrono_literals;
using transport::testing::Fixture;
using transport::testing::server_address;

const ecash::GroupParameters& grp() {
  return ecash::ecash_group_parameters();
}

// Fixed multiples of the g1 generator give well-formed points without any signing, so these
// samples test decoding and prove nothing about a signature's validity.
Json sample_signature() {
  return ecash::to_json(ecash::Signature{grp().g1() * ecash::Scalar::from_u64(5),
                                         grp().g1() * ecash::Scalar::from_u64(6)});
}

// The same scalar, 7, goes into beta_g1 and beta_g2, so the two lists keep equal length and
// describe one value in both groups. Alpha uses a different scalar, 3.
Json sample_key() {
  ecash::VerificationKeyAuth vk{grp().g2() * ecash::Scalar::from_u64(3), {}, {}};
  vk.beta_g1.push_back(grp().g1() * ecash::Scalar::from_u64(7));
  vk.beta_g2.push_back(grp().g2() * ecash::Scalar::from_u64(7));
  return ecash::to_json(vk);
}

// A complete Keys body that the tables below damage one field at a time. One coin signature stands
// beside a total_coins of 100 and the body still decodes, so the decoder does not compare the two.
Json keys_body() {
  return Json{{"vk", sample_key()},
              {"auth_vks", Json::array({sample_key(), sample_key()})},
              {"indices", Json::array({1, 2})},
              {"coin_sigs", Json::array({sample_signature()})},
              {"date_sigs", Json::array({sample_signature(), sample_signature()})},
              {"expiration_date", 1773100800},
              {"total_coins", 100}};
}

Json blinded() {
  return ecash::to_json(ecash::BlindedSignature{grp().g1() * ecash::Scalar::from_u64(8),
                                                grp().g1() * ecash::Scalar::from_u64(9)});
}

// Success is turned into the text "decoded", which lets the table judge good and bad input with
// the same prefix comparison.
std::string decode_error(const Json& fed) {
  auto r = read_fed_reply(Json{{"fed", fed}});
  return r ? "decoded" : r.error();
}

TEST(FederationTest, RequestForms) {
  // A request without fields is written as a bare string, while those with fields become an object
  // whose single key is the variant's name.
  EXPECT_EQ(to_json(FedRequest(fed::KeysRequest{})).dump(), "\"Keys\"");
  fed::SpendRequest spend;
  spend.pay_info.assign(72, 0);
  // 255 is the largest byte value. Reading it back as 255 below shows that the bytes are written
  // as unsigned numbers, not as -1 or as text.
  spend.pay_info[0] = 255;
  spend.spend_date = 1773014400;
  Json s = to_json(FedRequest(spend));
  ASSERT_TRUE(s.contains("Spend"));
  // key_order lists the keys in the order they are written, so moving a field fails here even when
  // its value is right.
  EXPECT_EQ(tolvenmark::testing::key_order(s["Spend"]), "payment,pay_info,spend_date");
  EXPECT_EQ(s["Spend"]["pay_info"].size(), 72u);
  EXPECT_EQ(s["Spend"]["pay_info"][0], 255);
  EXPECT_EQ(s["Spend"]["spend_date"], 1773014400);
  Json w = to_json(FedRequest(fed::WithdrawRequest{}));
  EXPECT_EQ(tolvenmark::testing::key_order(w), "Withdraw");
  EXPECT_EQ(tolvenmark::testing::key_order(w["Withdraw"]), "user_pk,req");

  account::Account a = account::create_account();
  // This form is built without the transport, so it has no app key. The request that fed_call
  // sends further down ends with one.
  Json signed_request =
      signed_coconut_request(a, FedRequest(fed::WithdrawRequest{}), "id-1", "nonce-1");
  EXPECT_EQ(tolvenmark::testing::key_order(signed_request), "v,kind,id,fed,publicKey,nonce,sig");
  EXPECT_EQ(signed_request["kind"], "coconut");
  EXPECT_EQ(signed_request["publicKey"], a.public_key_pem);
  // The signature is checked by a separate verifier over a text rebuilt here: the account id, then
  // ":withdraw:coconut:", then the nonce. Changing a separator or the order on the signing side
  // fails this check.
  EXPECT_TRUE(tolvenmark::testing::python_verifies(
      a.public_key_pem, a.account_id + ":withdraw:coconut:nonce-1",
      signed_request["sig"].get<std::string>()));
}

// Each row goes through decode_error, and its expected text is a prefix. Rows that end at "bad fed
// response: " therefore leave the detailed reason open, and the others fix it.
TEST(FederationTest, DecoderTable) {
  Json no_total = keys_body();
  no_total.erase("total_coins");
  Json late = keys_body();
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold. It must be refused,
  // because a cut to 32 bits would turn it into 0.
  late["expiration_date"] = 4294967296u;
  // An unknown member beside the known one is ignored, unlike a second variant name next to the
  // first, which the table expects to fail.
  Json extra_withdraw = Json{{"Withdraw", Json{{"blinded", blinded()}, {"note", "x"}}}};
  struct Case {
    const char* name;
    Json fed;
    std::string error;  // "decoded" when it decodes
  } cases[] = {
      {"keys", Json{{"Keys", keys_body()}}, "decoded"},
      {"withdraw with a further member", extra_withdraw, "decoded"},
      {"spend", Json{{"Spend", Json{{"accepted", true}, {"verdict", "ok"}}}}, "decoded"},
      {"error", Json{{"Error", Json{{"message", "signer down"}}}}, "decoded"},
      {"keys without total_coins", Json{{"Keys", no_total}},
       "bad fed response: missing field `total_coins`"},
      {"expiry beyond u32", Json{{"Keys", late}}, "bad fed response: invalid value"},
      {"two members", Json{{"Error", Json{{"message", "a"}}}, {"Withdraw", Json::object()}},
       "bad fed response: "},
      {"another letter case", Json{{"keys", keys_body()}}, "bad fed response: unknown variant"},
      {"a bare string", "Keys", "bad fed response: invalid type"},
      {"a bad nested record", Json{{"Withdraw", Json{{"blinded", Json{{"h", "00"}}}}}},
       "bad fed response: "},
      {"a wrong field type", Json{{"Spend", Json{{"accepted", "yes"}, {"verdict", "ok"}}}},
       "bad fed response: invalid type"},
  };
  for (const auto& c : cases) {
    // The decoded rows pass by the same test, since "decoded" starts with itself.
    std::string got = decode_error(c.fed);
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
  }
  // A reply without a fed member, or one that is not an object at all, gives kNoFed. The "bad fed
  // response" texts are for a fed member that is there but does not decode.
  EXPECT_EQ(read_fed_reply(Json{{"fedx", 1}}).error(), kNoFed);
  EXPECT_EQ(read_fed_reply(Json::array()).error(), kNoFed);

  auto keys = read_fed_reply(Json{{"fed", Json{{"Keys", keys_body()}}}});
  ASSERT_TRUE(keys);
  // std::get throws if the reply decoded to another variant, so this line also checks the kind of
  // the response.
  const auto& k = std::get<fed::KeysResponse>(*keys);
  EXPECT_EQ(k.auth_vks.size(), 2u);
  EXPECT_EQ(k.indices, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(k.date_sigs.size(), 2u);
  EXPECT_EQ(k.expiration_date, 1773100800u);
  EXPECT_EQ(k.total_coins, 100u);
  // A repeated field is refused even when the transport's parse kept one.
  auto repeated = fed_response_from_text(R"({"Error":{"message":"a","message":"b"}})");
  EXPECT_FALSE(repeated);
}

// Runs fed_call through the whole transport and changes the double's behaviour step by step: an
// error reply, a share, a reply without fed, silence and a refusal. The steps share one fixture,
// so each builds on the handlers left by the one before.
TEST(FederationTest, FedCallSurbsDeadlineAndFailures) {
  Fixture f;
  // The handler holds a shared pointer and reads it at each call, so a later assignment to
  // *fed_reply changes the answer without registering the handler again.
  auto fed_reply = std::make_shared<Json>(Json{{"Error", Json{{"message", "signer down"}}}});
  f.server.on("coconut", [fed_reply](const Json&) { return Json{{"fed", *fed_reply}}; });
  auto error = f.run(fed_call(f.t(), server_address(), fed::KeysRequest{}));
  // An Error variant from the federation is a successful call. Only transport failures and
  // undecodable replies come back on the error side.
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(std::get<fed::ErrorResponse>(*error).message, "signer down");
  auto sent = f.net->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The number of surbs depends on the request: a Keys request goes out with kFedKeysSurbs, and
  // the withdrawal further down with kFedSurbs.
  EXPECT_EQ(sent[0].surbs, kFedKeysSurbs);
  Json request = Json::parse(sent[0].bytes);
  // fed_call sends the plain form, without the publicKey, nonce and sig that
  // signed_coconut_request adds.
  EXPECT_EQ(tolvenmark::testing::key_order(request), "v,kind,id,fed,app");
  EXPECT_EQ(request["fed"], "Keys");

  *fed_reply = Json{{"Withdraw", Json{{"blinded", blinded()}}}};
  auto share = f.run(fed_call(f.t(), server_address(), fed::WithdrawRequest{}));
  ASSERT_TRUE(share) << share.error();
  EXPECT_TRUE(std::holds_alternative<fed::WithdrawResponse>(*share));
  EXPECT_EQ(f.net->sent().back().surbs, kFedSurbs);

  // Registering the same kind again replaces the earlier handler, so from here on fed_reply is no
  // longer used.
  f.server.on("coconut", [](const Json&) { return Json{{"other", 1}}; });
  EXPECT_EQ(f.run(fed_call(f.t(), server_address(), fed::KeysRequest{})).error(), kNoFed);

  // The transport's texts come back unchanged, after 120 s.
  f.server.drop("coconut", 1);
  // Spawned, not run, because the test has to move the virtual clock while the call is still
  // waiting.
  auto late = f.spawn(fed_call(f.t(), server_address(), fed::KeysRequest{}));
  f.advance(119s);
  // The outer value stays empty until the call ends. At 119 s it must still be waiting, and 2 s
  // more brings the total to 121 s, past the 120 s limit.
  EXPECT_FALSE(*late);
  f.advance(2s);
  ASSERT_TRUE(*late);
  EXPECT_EQ((*late)->error(), transport::kNoReplyInTime);
  // The handler that answers without fed is still registered, yet the refusal's text is what
  // arrives, so a refusal goes ahead of the handler.
  f.server.refuse("coconut", "federation offline");
  EXPECT_EQ(f.run(fed_call(f.t(), server_address(), fed::KeysRequest{})).error(),
            "federation offline");
}

// A live reply is read from its own text, so a member given twice is refused
// even though the transport's Json value keeps only one of them.
TEST(FederationTest, FedCallRefusesMembersGivenTwiceInTheReply) {
  struct Case {
    const char* name;
    Json fed;
    // The duplicate has to be made in the reply's text, since a Json object cannot hold one key
    // twice. For "fed twice" the text {"fed":{"Error":...}} becomes
    // {"fed":"Keys","fed":{"Error":...}}.
    std::string from, to;  // the reply text's first `from` becomes `to`
    std::string error;     // empty: decodes
  };
  // Must match the compact form the reply is written in, character for character, or the search in
  // the rewrite finds nothing.
  const std::string message = R"({"message":"signer down"})";
  const Case cases[] = {
      {"a field twice", Json{{"Error", Json{{"message", "signer down"}}}}, message,
       R"({"message":"signer down","message":"x"})", "bad fed response: duplicate field `message`"},
      {"an unknown member twice", Json{{"Error", Json{{"message", "signer down"}}}}, message,
       R"({"message":"signer down","note":1,"note":2})", ""},
      {"the variant twice", Json{{"Error", Json{{"message", "signer down"}}}},
       R"("Error":{"message":"signer down"})",
       R"("Error":{"message":"signer down"},"Error":{"message":"x"})", "bad fed response: "},
      {"fed twice", Json{{"Error", Json{{"message", "signer down"}}}}, R"("fed":)",
       R"("fed":"Keys","fed":)", "bad fed response: duplicate field `fed`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps one row's handler and rewrite from reaching the next.
    Fixture f;
    f.server.on("coconut", [fed = c.fed](const Json&) { return Json{{"fed", fed}}; });
    f.server.set_reply_rewrite([&c](std::string text) {
      const auto at = text.find(c.from);
      // EXPECT is needed here because ASSERT returns without a value, and this lambda must return
      // a string.
      EXPECT_NE(at, std::string::npos) << text;
      // Without this guard a missing match would make replace throw std::out_of_range.
      if (at != std::string::npos)
        text.replace(at, c.from.size(), c.to);
      return text;
    });
    auto got = f.run(fed_call(f.t(), server_address(), fed::KeysRequest{}));
    // The decoding row needs its own branch: every string starts with the empty one, so the prefix
    // check below would accept any failure.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::get<fed::ErrorResponse>(*got).message, "signer down");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
}

}  // namespace
}  // namespace tolvenmark::credit
