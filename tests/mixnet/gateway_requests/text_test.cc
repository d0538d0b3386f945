/*
 * Pins the JSON text that clients and the gateway exchange, then the sealed messages carried
 * inside it. Golden tables fix the exact output and, for control requests and server responses,
 * parse it back to an equal value; further tables list which variations a reader accepts and which
 * error kind it gives for the rest. The encryption tests turn a ClientRequest into an
 * encryptedRequest and a SensitiveServerResponse into an encryptedResponse, then open them with
 * the same key. The fixed key and the scripted random source from the test support keep the
 * sealing inputs known.
 */
#include "mixnet/gateway_requests/text.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "test_support.h"

namespace tolvenmark::mixnet::gateway_requests {
namespace {

using testing::FixedRng;
using testing::test_key;
using JK = common::JsonError::Kind;
using R = ClientControlRequest;
using S = ServerResponse;

TEST(TextMessages, GoldenRequests) {
  // The request holds its content through a shared pointer. Parsing builds a separate object, so
  // the round trip below passes only if equality compares the contents and not the pointers.
  auto auth = std::make_shared<AuthenticateRequest>();
  auth->content.protocol_version = 6;
  auth->content.client_identity.fill(1);
  // Byte fields do not share one encoding in this message. These four bytes become base64 with the
  // standard alphabet and padding, 3q2+7w==, and the 12-byte nonce becomes 16 characters without
  // padding, while the identity and the signature are written as arrays of numbers.
  auth->content.address_ciphertext = {0xde, 0xad, 0xbe, 0xef};
  auth->content.nonce.fill(2);
  auth->content.request_unix_timestamp = 1700000000;
  auth->request_signature.fill(3);
  // Build the number lists for the 32-byte identity and the 64-byte signature. The comma goes
  // before each element except the first, because a trailing comma would not be valid JSON.
  std::string ones, threes;
  for (int i = 0; i < 32; ++i)
    ones += i ? ",1" : "1";
  for (int i = 0; i < 64; ++i)
    threes += i ? ",3" : "3";

  struct Case {
    ClientControlRequest request;
    std::string json;
  };
  // The type tag comes first and the fields follow in a fixed order. authenticateV2 uses camelCase
  // field names where the other requests keep snake_case, an absent protocol version is written as
  // null and not left out, and a quote inside a token is escaped.
  const Case cases[] = {
      {R::AuthenticateV2{auth},
       R"({"type":"authenticateV2","protocolVersion":6,"clientIdentity":[)" + ones +
           R"(],"addressCiphertext":"3q2+7w==","nonce":"AgICAgICAgICAgIC","requestUnixTimestamp":1700000000,"requestSignature":[)" +
           threes + "]}"},
      {R::RegisterHandshakeInitRequest{3, {1, 2}},
       R"({"type":"registerHandshakeInitRequest","protocol_version":3,"data":[1,2]})"},
      {R::EcashCredential{{9, 8}, {0, 1}},
       R"({"type":"ecashCredential","enc_credential":[9,8],"iv":[0,1]})"},
      {R::UpgradeModeJWT{"a\"b"}, R"({"type":"upgradeModeJWT","token":"a\"b"})"},
      {R::ClaimFreeTestnetBandwidth{}, R"({"type":"claimFreeTestnetBandwidth"})"},
      {R::EncryptedRequest{{7}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}},
       R"({"type":"encryptedRequest","ciphertext":[7],"nonce":[0,0,0,0,0,0,0,0,0,0,0,255]})"},
      {R::SupportedProtocol{}, R"({"type":"supportedProtocol"})"},
      {R::Authenticate{std::nullopt, "addr", "enc", "iv"},
       R"({"type":"authenticate","protocol_version":null,"address":"addr","enc_address":"enc","iv":"iv"})"},
      {R::Authenticate{4, "a", "b", "c"},
       R"({"type":"authenticate","protocol_version":4,"address":"a","enc_address":"b","iv":"c"})"},
      {R::BandwidthCredential{{}, {1}},
       R"({"type":"bandwidthCredential","enc_credential":[],"iv":[1]})"},
      {R::BandwidthCredentialV2{{5}, {}},
       R"({"type":"bandwidthCredentialV2","enc_credential":[5],"iv":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.to_json_text(), c.json);
    // The message must travel as a text frame holding exactly the same JSON, with nothing added
    // around it.
    EXPECT_EQ(c.request.into_ws_message(), WsMessage::text(c.json));
    auto back = ClientControlRequest::try_from(c.json);
    // Stops the test here on a parse error, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.request) << c.json;
  }
}

TEST(TextMessages, GoldenResponsesInnerMessagesAndHandshake) {
  struct Case {
    ServerResponse response;
    std::string json;
    // The name is spelled differently from the type tag: a response tagged "typedError" is named
    // TypedError.
    const char* name;
  };
  // upgrade_mode is written even when false, although readers can do without it. A typed error
  // without data is a bare string, "ticket_replay", while one with data is an object with a single
  // key holding the fields. The bandwidth total is signed, as the -5 row shows.
  const Case responses[] = {
      {S::Authenticate{6, true, 1000, false},
       R"({"type":"authenticate","protocol_version":6,"status":true,"bandwidth_remaining":1000,"upgrade_mode":false})",
       "Authenticate"},
      {S::Register{6, true, true},
       R"({"type":"register","protocol_version":6,"status":true,"upgrade_mode":true})", "Register"},
      {S::EncryptedResponse{{1, 2}, {3}},
       R"({"type":"encryptedResponse","ciphertext":[1,2],"nonce":[3]})", "EncryptedResponse"},
      {BandwidthResponse{-5, false},
       R"({"type":"bandwidth","available_total":-5,"upgrade_mode":false})", "Bandwidth"},
      {SendResponse{40000000, true},
       R"({"type":"send","remaining_bandwidth":40000000,"upgrade_mode":true})", "Send"},
      {S::SupportedProtocol{6}, R"({"type":"supportedProtocol","version":6})", "SupportedProtocol"},
      {S::Error{"no"}, R"({"type":"error","message":"no"})", "Error"},
      {S::TypedError{SimpleGatewayRequestsError::ticket_replay()},
       R"({"type":"typedError","error":"ticket_replay"})", "TypedError"},
      {S::TypedError{SimpleGatewayRequestsError::out_of_bandwidth(100, 40)},
       R"({"type":"typedError","error":{"out_of_bandwidth":{"required":100,"available":40}}})",
       "TypedError"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(c.response.to_json_text(), c.json);
    EXPECT_EQ(c.response.name(), c.name);
    auto back = ServerResponse::try_from(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.response);
  }

  // Messages that travel inside the encryption have no "type" field. The variant name is the
  // single outer key and its fields sit in the object below it.
  EXPECT_EQ(ClientRequest(ClientRequest::ForgetMe{true, false}).to_json_text(),
            R"({"ForgetMe":{"client":true,"stats":false}})");
  EXPECT_EQ(ClientRequest(ClientRequest::RememberMe{SessionType::Unknown}).to_json_text(),
            R"({"RememberMe":{"session_type":"Unknown"}})");
  EXPECT_EQ(ClientRequest(ClientRequest::ForgetMe{true, false}).debug(),
            "ForgetMe { client: true, stats: false }");
  EXPECT_EQ(ClientRequest(ClientRequest::RememberMe{SessionType::Mixnet}).debug(),
            "RememberMe { session_type: Mixnet }");
  // An acknowledgement has no fields but still carries an empty object. The bare string
  // "ForgetMeAck" would be refused by the reader, as later tests show.
  EXPECT_EQ(SensitiveServerResponse{SensitiveServerResponse::Kind::ForgetMeAck}.to_json_text(),
            R"({"ForgetMeAck":{}})");
  EXPECT_EQ(SensitiveServerResponse{SensitiveServerResponse::Kind::RememberMeAck}.to_json_text(),
            R"({"RememberMeAck":{}})");
  // Handshake messages go back to the "type" tag, and version 0 is written out although a reader
  // would assume 0 if it were missing.
  EXPECT_EQ(
      RegistrationHandshake(RegistrationHandshake::HandshakePayload{0, {1, 2, 3}}).to_json_text(),
      R"({"type":"handshakePayload","protocol_version":0,"data":[1,2,3]})");
  EXPECT_EQ(RegistrationHandshake(RegistrationHandshake::HandshakeError{"bad"}).to_json_text(),
            R"({"type":"handshakeError","message":"bad"})");
}

TEST(TextMessages, ServerResponseReadingRules) {
  struct Case {
    const char* text;
    ServerResponse want;
  };
  // The tag may stand anywhere in the object, unknown keys are skipped with whatever they contain,
  // and whitespace around the text is allowed. A missing protocol_version reads as 0 and a missing
  // upgrade_mode as false. In the array form the tag comes first and the fields follow by
  // position, so ["send",9] means 9 bytes left with upgrade_mode false. ticket_replay also accepts
  // an object form holding null or {}.
  const Case cases[] = {
      {R"({"type":"send","remaining_bandwidth":7})", SendResponse{7, false}},
      {R"({"remaining_bandwidth":7,"upgrade_mode":true,"type":"send"})", SendResponse{7, true}},
      {R"({"type":"send","extra":[1,{"x":2}],"remaining_bandwidth":7,"extra2":null})",
       SendResponse{7, false}},
      {"{\"type\":\"send\",\"remaining_bandwidth\":7}\n", SendResponse{7, false}},
      {R"( {"type":"authenticate","status":true,"bandwidth_remaining":-5} )",
       S::Authenticate{0, true, -5, false}},
      {R"(["send",9])", SendResponse{9, false}},
      {R"(["authenticate",6,false,1])", S::Authenticate{6, false, 1, false}},
      {R"({"type":"typedError","error":{"ticket_replay":null}})",
       S::TypedError{SimpleGatewayRequestsError::ticket_replay()}},
      {R"({"type":"typedError","error":{"ticket_replay":{}}})",
       S::TypedError{SimpleGatewayRequestsError::ticket_replay()}},
      {R"({"type":"register","status":false})", S::Register{0, false, false}},
  };
  for (const auto& c : cases) {
    auto r = ServerResponse::try_from(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(TextMessages, ServerResponseRejects) {
  struct Case {
    const char* text;
    JK kind;
  };
  // The kind separates a wrong JSON type from a number that does not fit: 1.5 or "7" is
  // kInvalidType, while 256 for the protocol version or 9223372036854775808, one above the signed
  // 64-bit maximum, is kInvalidValue. Tags are case-sensitive, a repeated key fails even with an
  // equal value, and null does not count as leaving upgrade_mode out. An array may drop only its
  // optional tail: ["authenticate",6,true] lacks the required bandwidth. A typed error object must
  // hold exactly one key.
  const Case cases[] = {
      {R"("send")", JK::kInvalidType},
      {"5", JK::kInvalidType},
      {"null", JK::kInvalidType},
      {"[]", JK::kInvalidLength},
      {R"(["authenticate",6,true])", JK::kInvalidLength},
      {R"(["send",1,false,3])", JK::kInvalidLength},
      {R"({"remaining_bandwidth":7})", JK::kMissingField},
      {R"({"type":"send","type":"send","remaining_bandwidth":7})", JK::kDuplicateField},
      {R"({"type":"send","remaining_bandwidth":7,"remaining_bandwidth":7})", JK::kDuplicateField},
      {R"({"type":5,"remaining_bandwidth":7})", JK::kInvalidType},
      {R"({"type":"Send","remaining_bandwidth":7})", JK::kUnknownVariant},
      {R"({"type":"ping"})", JK::kUnknownVariant},
      {R"({"type":"authenticate","bandwidth_remaining":1})", JK::kMissingField},
      {R"({"type":"authenticate","status":true})", JK::kMissingField},
      {R"({"type":"authenticate","status":1,"bandwidth_remaining":1})", JK::kInvalidType},
      {R"({"type":"authenticate","status":"true","bandwidth_remaining":1})", JK::kInvalidType},
      {R"({"type":"authenticate","status":null,"bandwidth_remaining":1})", JK::kInvalidType},
      {R"({"type":"authenticate","status":true,"bandwidth_remaining":1,"upgrade_mode":null})",
       JK::kInvalidType},
      {R"({"type":"authenticate","protocol_version":256,"status":true,"bandwidth_remaining":1})",
       JK::kInvalidValue},
      {R"({"type":"authenticate","protocol_version":-1,"status":true,"bandwidth_remaining":1})",
       JK::kInvalidValue},
      {R"({"type":"send","remaining_bandwidth":1.5})", JK::kInvalidType},
      {R"({"type":"send","remaining_bandwidth":"7"})", JK::kInvalidType},
      {R"({"type":"send","remaining_bandwidth":9223372036854775808})", JK::kInvalidValue},
      {R"({"type":"encryptedResponse","ciphertext":"AQI=","nonce":[]})", JK::kInvalidType},
      {R"({"type":"encryptedResponse","ciphertext":[256],"nonce":[]})", JK::kInvalidValue},
      {R"({"type":"encryptedResponse","ciphertext":[1]})", JK::kMissingField},
      {R"({"type":"error","message":5})", JK::kInvalidType},
      {R"({"type":"typedError","error":"out_of_bandwidth"})", JK::kInvalidType},
      {R"({"type":"typedError","error":"nope"})", JK::kUnknownVariant},
      {R"({"type":"typedError","error":{}})", JK::kInvalidValue},
      {R"({"type":"typedError","error":{"out_of_bandwidth":{"required":1,"available":2},"ticket_replay":null}})",
       JK::kInvalidValue},
      {R"({"type":"typedError","error":{"out_of_bandwidth":{"required":1}}})", JK::kMissingField},
      {R"({"type":"typedError","error":{"nope":null}})", JK::kUnknownVariant},
      {R"({"type":"typedError","error":5})", JK::kInvalidType},
      {R"({"type":"typedError","error":{"ticket_replay":5}})", JK::kInvalidType},
      {R"({"type":"send","remaining_bandwidth":7} x)", JK::kTrailingCharacters},
      {R"({"type":"send","remaining_bandwidth":7)", JK::kUnexpectedEnd},
      {"", JK::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = ServerResponse::try_from(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
    // Lines count from 1, so a zero would mean an error without a position. This holds for the
    // empty text too.
    EXPECT_GT(r.error().line, 0u) << c.text << ": " << r.error().message();
  }
}

TEST(TextMessages, HandshakeReading) {
  // The tag comes after the data and the version is missing, so this checks both the free key
  // order and the default version of 0.
  auto payload = RegistrationHandshake::from_str(R"({"data":[1],"type":"handshakePayload"})");
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, RegistrationHandshake(RegistrationHandshake::HandshakePayload{0, {1}}));
  auto error = RegistrationHandshake::from_str(R"({"type":"handshakeError","message":"m"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RegistrationHandshake(RegistrationHandshake::HandshakeError{"m"}));

  struct Case {
    const char* text;
    JK kind;
  };
  // Only the version has a default: a payload without data and an error without a message are both
  // refused. The tag must match in case, and a bare string does not stand for an object.
  const Case rejects[] = {
      {R"({"type":"handshakePayload","protocol_version":1})", JK::kMissingField},
      {R"({"type":"handshakePayload","data":[1],"data":[1]})", JK::kDuplicateField},
      {R"({"type":"handshakeerror","message":"m"})", JK::kUnknownVariant},
      {R"({"type":"handshakeError"})", JK::kMissingField},
      {R"("handshakeError")", JK::kInvalidType},
  };
  for (const auto& c : rejects) {
    auto r = RegistrationHandshake::from_str(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
  }
}

TEST(TextMessages, InnerRequestsAndResponsesUnderTheSharedKey) {
  const auto key = test_key();
  const ClientRequest remember(ClientRequest::RememberMe{SessionType::Unknown});
  // The same message is sealed twice under one key to show that each call draws a new nonce.
  // Reusing a nonce under one key would undermine an AEAD cipher, and equal messages would give
  // equal ciphertexts.
  auto a = remember.encrypt(key);
  auto b = remember.encrypt(key);
  ASSERT_TRUE(a && b);
  const auto* ea = a->as<R::EncryptedRequest>();
  const auto* eb = b->as<R::EncryptedRequest>();
  // as() gives a pointer that tests false when the message is a different variant, so both are
  // checked before use. They point into a and b, which have to stay alive while the pointers are
  // used.
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->nonce.size(), 12u);
  EXPECT_NE(ea->nonce, eb->nonce);
  EXPECT_NE(ea->ciphertext, eb->ciphertext);
  for (const auto* e : {ea, eb}) {
    Nonce n;
    // The wire form holds the nonce as a byte list of free length, while decrypt takes a
    // fixed-size Nonce. The copy relies on the 12 bytes checked above.
    std::copy(e->nonce.begin(), e->nonce.end(), n.begin());
    auto plain = key.decrypt(e->ciphertext, n);
    ASSERT_TRUE(plain);
    // The plaintext is exactly the JSON of the inner request, with no header or padding around it,
    // so another implementation can open it with the key and nonce alone.
    EXPECT_EQ(common::to_string(*plain), R"({"RememberMe":{"session_type":"Unknown"}})");
    EXPECT_EQ(ClientRequest::try_from(common::to_string(*plain)), remember);
  }
  // The nonce of "encryptedRequest" is an array of numbers, never base64.
  EXPECT_NE(a->to_json_text().find(R"("nonce":[)"), std::string::npos);

  // The gateway's acknowledgement back.
  auto ack = SensitiveServerResponse{SensitiveServerResponse::Kind::ForgetMeAck}.encrypt(key);
  ASSERT_TRUE(ack);
  const auto* er = ack->as<S::EncryptedResponse>();
  ASSERT_TRUE(er);
  auto opened = SensitiveServerResponse::decrypt(er->ciphertext, er->nonce, key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->kind, SensitiveServerResponse::Kind::ForgetMeAck);

  // One byte short, one byte long and empty. A wrong nonce length gets its own message and is not
  // reported as a failed decryption.
  for (std::size_t n : {11u, 13u, 0u}) {
    auto r = SensitiveServerResponse::decrypt(er->ciphertext, Bytes(n, 0), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the provided nonce (or legacy IV) did not have the expected length");
  }
  Bytes tampered = er->ciphertext;
  // Flipping a single bit of the ciphertext is enough for authentication to fail. The change is
  // made on a copy, so the original response stays intact.
  tampered[0] ^= 1;
  auto bad = SensitiveServerResponse::decrypt(tampered, er->nonce, key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to either encrypt or decrypt provided message");

  // Valid seal, invalid content: MalformedRequest, as the gateway protocol words it.
  Nonce nonce{};
  // Sealing the text by hand with the right key lets it pass decryption, so the failure can come
  // only from the JSON reader, which wants {"ForgetMeAck":{}} and not a bare string.
  auto bare = *key.encrypt(common::as_bytes(R"("ForgetMeAck")"), nonce);
  auto malformed = SensitiveServerResponse::decrypt(bare, nonce, key);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, GatewayRequestsError::Kind::MalformedRequest);
  // rfind with position 0 matches only at the start, which makes this a prefix check. The JSON
  // reader's own explanation after the prefix is left open.
  EXPECT_EQ(malformed.error().message().rfind("the received request is malformed: ", 0), 0u);
}

TEST(TextMessages, EcashCredentialRequestSealsTheSpendingData) {
  const auto key = test_key();
  credentials::CredentialSpendingData data{
      ecash::Payment{}, ecash::PayInfo{},
      std::chrono::year_month_day{std::chrono::year(2024), std::chrono::January,
                                  std::chrono::day(1)},
      9};
  // The bytes have to be taken before the data is moved into the request below, since the
  // moved-from object can no longer be relied on.
  const Bytes plain = data.to_bytes();
  // The random source supplies the nonce, so twelve bytes of 0x11 must reappear as the iv of the
  // request. That gives the test a known nonce with which to open the credential.
  FixedRng rng(Bytes(12, 0x11));
  auto request = ClientControlRequest::new_enc_ecash_credential(std::move(data), key, rng);
  ASSERT_TRUE(request);
  const auto* c = request->as<R::EcashCredential>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->iv, Bytes(12, 0x11));
  Nonce n;
  n.fill(0x11);
  EXPECT_EQ(*key.decrypt(c->enc_credential, n), plain);
  // Only the start of the JSON is compared. The ciphertext has already been checked by decrypting
  // it, which does not tie the test to particular sealed bytes.
  EXPECT_EQ(request->to_json_text().rfind(R"({"type":"ecashCredential","enc_credential":[)", 0),
            0u);
}

TEST(TextMessages, SensitiveResponseReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The outer object must have exactly one known key. Its body may be an object, whose members are
  // ignored, or an empty array, but not null, which is stricter than the ticket_replay form in
  // ServerResponse.
  const Case cases[] = {
      {R"({"ForgetMeAck":{}})", true},
      {R"({"RememberMeAck":{"ignored":1}})", true},
      {R"({"ForgetMeAck":[]})", true},
      {"{\"ForgetMeAck\":{}}\n", true},
      {R"("ForgetMeAck")", false},
      {R"({"ForgetMeAck":null})", false},
      {R"({"ForgetMeAck":[1]})", false},
      {R"({"ForgetMeAck":{},"RememberMeAck":{}})", false},
      {R"({})", false},
      {R"({"Other":{}})", false},
      {R"({"ForgetMeAck":{}} x)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SensitiveServerResponse::try_from(c.text).has_value(), c.ok) << c.text;
}

TEST(TextMessages, ControlRequestRejects) {
  struct Case {
    const char* text;
    JK kind;
  };
  // An identity of one byte fails on length because the field is a fixed 32 bytes. The credential
  // must be an array of numbers, so base64 is refused there even though authenticateV2 uses it for
  // other fields, and the tag is matched with its exact case.
  const Case cases[] = {
      {R"({"type":"authenticateV2","protocolVersion":6,"clientIdentity":[1],"addressCiphertext":"","nonce":"AAAAAAAAAAAAAAAA","requestUnixTimestamp":1,"requestSignature":[]})",
       JK::kInvalidLength},
      {R"({"type":"encryptedRequest","ciphertext":[1]})", JK::kMissingField},
      {R"({"type":"ecashCredential","enc_credential":"AQ==","iv":[]})", JK::kInvalidType},
      {R"({"type":"claimfreetestnetbandwidth"})", JK::kUnknownVariant},
  };
  for (const auto& c : cases) {
    auto r = ClientControlRequest::try_from(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
  }
  // A session type must be a known name given as a string, and ForgetMe needs both flags: a
  // missing "stats" is an error and does not default to false.
  EXPECT_FALSE(ClientRequest::try_from(R"({"RememberMe":{"session_type":"Bogus"}})"));
  EXPECT_FALSE(ClientRequest::try_from(R"({"RememberMe":{"session_type":5}})"));
  EXPECT_FALSE(ClientRequest::try_from(R"({"ForgetMe":{"client":true}})"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_requests
