// Authentication and registration against the loopback gateway, which checks
// every v2 request's signature and sealed address with its own code; and the
// registration client with its upgrade.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/gateway_client/authenticate_request.h"
#include "mixnet/gateway_client/init_client.h"
#include "mixnet/gateway_client/session_fixture.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::gateway_client {
namespace {

using namespace std::chrono_literals;
using testing::fixed_key;
using K = GatewayClientError::Kind;
namespace log = common::log;
using test::gateway::GatewayProtocol;

// Scripts the loopback gateway's answers by request name, runs the client's coroutines against it,
// and then compares both sides: the client's state, errors and log lines with the requests and
// keys the gateway recorded. The client first asks for the gateway's protocol version, then
// authenticates if it holds a shared key or registers through a handshake if it does not. Two
// tests look at the authentication request itself, its signed bytes and its sealed content. The
// last group covers the registration client, which starts with placeholder parts and is upgraded
// into a full client that takes over its connection and key.
const char* const kAesWarning =
    "[gateway_client] this gateway is on an old version that doesn't support AES256-GCM-SIV";
const char* const kV2Warning =
    "[gateway_client] this gateway is on an old version that doesn't support authentication v2";
const char* const kRotationWarning =
    "[gateway_client] this gateway is on an old version that doesn't support key rotation packets";
const char* const kUpgradeWarning =
    "[gateway_client] this gateway is on an old version that doesn't support upgrade mode";

// The set-up comes from the session fixture; this empty class gives the suite its own name.
class AuthenticationTest : public testing::SessionTest {};

// The proposal is the smaller of the announced version and 6, and an announcement under 4 is
// refused. So 5 is proposed as 5, 9 as 6, and 3 ends the exchange.
TEST_F(AuthenticationTest, TheAnnouncedVersionDecidesWarningsRefusalAndProposal) {
  struct Case {
    int announced;
    std::vector<const char*> warnings;
    std::optional<int> proposed;  // none: refused with IncompatibleProtocol
  };
  const Case cases[] = {
      {0, {kAesWarning, kV2Warning}, std::nullopt},
      {3, {kV2Warning}, std::nullopt},
      {4, {kRotationWarning, kUpgradeWarning}, 4},
      {5, {kUpgradeWarning}, 5},
      {7, {}, 6},
      {9, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    // The answers must be scripted before the client runs. In the refused rows the second one is
    // set as well, but the client stops before asking for it.
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(c.announced)});
    protocol_.answer("authenticateV2",
                     {GatewayProtocol::authenticate_answer(c.proposed.value_or(6), true, 5000)});
    // The gateway is shared by the rows and its record keeps growing, so each row compares against
    // the count from before its own run.
    const auto before = protocol_.authentications().size();
    // Created anew in each row, so the warnings of one version are not counted for the next.
    log::CapturedLines logs;
    auto client = make_client();
    auto r = run(client.perform_initial_authentication());
    EXPECT_TRUE(logs.contains(log::Level::kDebug, "[gateway_client] supported gateway protocol: " +
                                                      std::to_string(c.announced)));
    // The warnings are collected in order and compared as a whole list, so an extra, missing or
    // swapped warning fails the row.
    std::vector<std::string> warned;
    for (const auto& l : logs.lines())
      if (l.level == log::Level::kWarn)
        warned.push_back(l.text);
    if (!c.proposed) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, K::IncompatibleProtocol);
      // The error carries both sides: what the gateway announced and the version this client
      // speaks.
      EXPECT_EQ(r.error().gateway, c.announced);
      EXPECT_EQ(r.error().current, 6);
      EXPECT_EQ(std::vector<std::string>(c.warnings.begin(), c.warnings.end()), warned);
      EXPECT_EQ(protocol_.authentications().size(), before) << "nothing after the query";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> expected(c.warnings.begin(), c.warnings.end());
    // A gateway ahead of the client is no reason to refuse. The client warns once and proposes 6.
    if (c.announced > 6)
      expected.push_back(
          "[gateway_client] we're running outdated software as gateway is announcing protocol " +
          std::to_string(c.announced) +
          " whilst we're using 6. we're going to attempt to downgrade");
    EXPECT_EQ(expected, warned);
    auto auths = protocol_.authentications();
    ASSERT_EQ(auths.size(), before + 1);
    EXPECT_EQ(auths.back().protocol_version, *c.proposed);
    EXPECT_TRUE(auths.back().signature_valid);
    EXPECT_TRUE(auths.back().address_valid);
    EXPECT_EQ(auths.back().timestamp, 1'700'000'000u) << "the clock's UTC second";
    EXPECT_EQ(auths.back().client_identity, identity()->public_key().to_bytes());
    EXPECT_TRUE(client.authenticated());
    EXPECT_EQ(client.negotiated_protocol(), *c.proposed);
    EXPECT_EQ(client.bandwidth().remaining(), 5000);
    // These are pointers, so equality means that both refer to one key object.
    EXPECT_EQ(*r, client.shared_key()) << "the same key, not a copy";
  }
}

TEST_F(AuthenticationTest, TheInitialAuthenticationIsBracketedByInfoRecords) {
  answer_authentication();
  log::CapturedLines logs;
  auto client = make_client();
  ASSERT_TRUE(run(client.perform_initial_authentication()).has_value());
  // The start and end records carry the same fields, built here once so that the two checks cannot
  // drift apart.
  const std::string fields = "; gateway: " + gateway_identity().to_base58_string() +
                             ", gateway_address: " + gw_.ws_url();
  EXPECT_TRUE(logs.contains(log::Level::kInfo,
                            "[gateway_client] perform_initial_authentication: start" + fields));
  EXPECT_TRUE(logs.contains(log::Level::kInfo,
                            "[gateway_client] perform_initial_authentication: end" + fields));
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "[gateway_client] using v2 authentication"));
}

// The version in the answer is judged before its status. A version above 6 fails with nothing
// stored, even though the status is true; one below 4 is replaced by the proposal of 6; one in
// between is taken over.
TEST_F(AuthenticationTest, AuthenticateAnswersByVersionAndStatus) {
  struct Case {
    // An empty value leaves the field out of the answer, which the client treats as 0.
    std::optional<int> answered;
    bool status;
    bool succeeds;
    std::optional<std::uint8_t> negotiated;
    bool authenticated;
    // The answer grants 1000 in each row, so 0 here means the client turned the answer down before
    // reading the bandwidth.
    std::int64_t remaining;
    const char* warning;  // "" when none
  };
  // The common start of the warning; each row supplies the rest, such as "3, below the minimum 4;
  // keeping v6".
  const std::string floor = "[gateway_client] the gateway answered authentication with protocol "
                            "version ";
  const Case cases[] = {
      // Above what we speak: refused, nothing recorded.
      {7, true, false, std::nullopt, false, 0, ""},
      // Below the floor, or absent (read as 0): our proposal stands.
      {0, true, true, 6, true, 1000, "0, below the minimum 4; keeping v6"},
      {3, true, true, 6, true, 1000, "3, below the minimum 4; keeping v6"},
      {std::nullopt, true, true, 6, true, 1000, "0, below the minimum 4; keeping v6"},
      {5, true, true, 5, true, 1000, ""},
      // A refusal still records what the gateway said.
      {6, false, false, 6, false, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered.value_or(-1));
    // The announced version is fixed at 6, so the client proposes 6 in each row and the answer is
    // the one thing that varies.
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
    protocol_.answer("authenticateV2",
                     {GatewayProtocol::authenticate_answer(c.answered, c.status, 1000)});
    log::CapturedLines logs;
    auto client = make_client();
    auto r = run(client.perform_initial_authentication());
    EXPECT_EQ(r.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(r.error().message(), "Authentication failure");
    }
    EXPECT_EQ(client.negotiated_protocol(), c.negotiated);
    EXPECT_EQ(client.authenticated(), c.authenticated);
    EXPECT_EQ(client.bandwidth().remaining(), c.remaining);
    // Rows without a warning look at lines of every level, so the text may not turn up as a debug
    // line either.
    if (std::string(c.warning).empty()) {
      for (const auto& l : logs.lines())
        EXPECT_FALSE(l.text.starts_with(floor)) << l.text;
    } else {
      EXPECT_TRUE(logs.contains(log::Level::kWarn, floor + c.warning));
    }
    // Comparing an empty optional with 7 is false, so the row with no version does not enter here.
    if (c.answered == 7) {
      EXPECT_TRUE(logs.contains(log::Level::kError,
                                "[gateway_client] the gateway insists on using v7 protocol which "
                                "is not supported by this client"));
    }
  }
}

TEST_F(AuthenticationTest, ReceiptsBeforeTheAnswers) {
  // Skipped before the protocol answer, taken as the answer to authentication.
  protocol_.answer("supportedProtocol", {GatewayProtocol::send_receipt(1),
                                         GatewayProtocol::supported_protocol(6)});
  // The frames of a list are sent in order. The valid answer comes second, but the receipt in
  // front of it has already ended the attempt.
  protocol_.answer("authenticateV2", {GatewayProtocol::send_receipt(2),
                                      GatewayProtocol::authenticate_answer(6, true, 10)});
  auto client = make_client();
  auto r = run(client.perform_initial_authentication());
  ASSERT_FALSE(r.has_value());
  // The error names the type that arrived, and the client stays unauthenticated although a success
  // was on its way.
  EXPECT_EQ(r.error().kind, K::UnexpectedResponse);
  EXPECT_EQ(r.error().message(), "received an unexpected response of type Send");
  EXPECT_FALSE(client.authenticated());
}

TEST_F(AuthenticationTest, ErrorAnswersAndStates) {
  protocol_.answer("supportedProtocol", {GatewayProtocol::error_text("go away")});
  auto client = make_client();
  auto r = run(client.perform_initial_authentication());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "gateway returned an error response: go away");
  EXPECT_TRUE(client.connection().is_available()) << "the session stays open";

  // The same client and session go on after the error. The bandwidth frame is well formed but is
  // not an answer to the version query, so its type is reported.
  protocol_.answer("supportedProtocol", {GatewayProtocol::bandwidth(5)});
  EXPECT_EQ(run(client.perform_initial_authentication()).error().message(),
            "received an unexpected response of type Bandwidth");

  auto fresh = make_client();
  // This client has no connection either, yet the missing version is what is reported: it is
  // checked before the connection.
  EXPECT_EQ(run(fresh.authenticate(std::nullopt)).error().kind, K::NotRegistered);
  EXPECT_EQ(run(fresh.authenticate(6)).error().kind, K::ConnectionNotEstablished);
  // Passing false builds a client without a shared key. With a version and a connection in place,
  // the key is the one thing left to fail on.
  auto keyless = make_client(false);
  ASSERT_TRUE(run(keyless.establish_connection()).has_value());
  EXPECT_EQ(run(keyless.authenticate(6)).error().kind, K::NoSharedKeyAvailable);
}

// A client that is already authenticated returns its present key. The version is still queried
// once, but no authentication request follows.
TEST_F(AuthenticationTest, AnAuthenticatedClientOnlyAsksTheVersion) {
  protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
  log::CapturedLines logs;
  auto client = make_client();
  // The accessor returns a reference, which lets the test set the state directly without running
  // an authentication.
  client.authenticated() = true;
  auto r = run(client.perform_initial_authentication());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, client.shared_key());
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "[gateway_client] Already authenticated"));
  EXPECT_EQ(count_requests("supportedProtocol"), 1u);
  EXPECT_EQ(count_requests("authenticateV2"), 0u);

  // Authenticated but without a key is a contradictory state. It has to end in an error, because
  // there is no key to return.
  auto keyless = make_client(false);
  keyless.authenticated() = true;
  EXPECT_EQ(run(keyless.perform_initial_authentication()).error().message(),
            "Authentication failure with preexisting shared key");
}

// The handshake completes in both rounds; what differs is the gateway's final answer. A refusal
// must leave no key behind, though both sides had agreed on one.
TEST_F(AuthenticationTest, RegistrationStoresTheAgreedKeyOnlyWhenAccepted) {
  for (bool status : {true, false}) {
    SCOPED_TRACE(status);
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
    test::gateway::HandshakeOptions hs;
    hs.version = 5;  // the gateway settles on 5 inside the handshake
    // These frames follow the finished handshake. The second argument reports the upgrade that the
    // warning below is about.
    hs.then = {GatewayProtocol::register_answer(status, true)};
    protocol_.set_handshake(hs);
    log::CapturedLines logs;
    // The missing key is what sends the initial authentication into registration.
    auto client = make_client(false);
    auto r = run(client.perform_initial_authentication());
    EXPECT_TRUE(logs.contains(log::Level::kDebug, "[gateway_client] registering with gateway"));
    EXPECT_TRUE(logs.contains(log::Level::kWarn,
                              "[gateway_client] the system is currently undergoing an upgrade. "
                              "some of its functionalities might be unstable"));
    // The version settled in the handshake is kept even when the registration is then refused.
    EXPECT_EQ(client.negotiated_protocol(), 5);
    EXPECT_EQ(client.authenticated(), status);
    if (!status) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, K::AuthenticationFailure);
      EXPECT_FALSE(client.shared_key());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The gateway's own copy of the key. The comparison below is by value, as the two ends hold
    // separate objects.
    auto agreed = protocol_.shared_key();
    ASSERT_TRUE(agreed);
    EXPECT_EQ(**r, *gateway_requests::SharedSymmetricKey::try_from_bytes(*agreed));
    // The client opened the handshake with 6, so the 5 it ended with came from the gateway.
    EXPECT_EQ(protocol_.handshakes().back().initialisation_version, 6);
  }
}

TEST_F(AuthenticationTest, RegistrationNeedsTheWholeStreamAndAValidHandshake) {
  answer_authentication();
  auto client = make_client();
  client.authenticated() = true;
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  // From here the listener holds the reading side of the connection. A handshake needs both
  // directions, so registering now has to fail.
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  EXPECT_EQ(run(client.register_client(6)).error().kind, K::ConnectionInInvalidState);

  test::gateway::HandshakeOptions hs;
  // The gateway reports an error in the middle of the handshake, so no key is agreed.
  hs.script = test::gateway::HandshakeScript::kRemoteError;
  protocol_.set_handshake(hs);
  auto fresh = make_client(false);
  ASSERT_TRUE(run(fresh.establish_connection()).has_value());
  auto r = run(fresh.register_client(6));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::RegistrationFailure);
  // Just the start is compared, because the rest describes the cause.
  EXPECT_TRUE(r.error().message().starts_with("Failed to finish registration handshake: "));
  EXPECT_FALSE(fresh.shared_key());
}

// Each field is filled with its own byte, so one look at each boundary shows where a field starts:
// the version at 0, the 32-byte identity at 1, the 48-byte ciphertext at 33 and the nonce at 81.
// Gateway and client must build exactly these bytes, or the signature does not verify.
TEST(AuthenticateRequestTest, SignedTextLayout) {
  gateway_requests::AuthenticateRequestContent c;
  c.protocol_version = 6;
  c.client_identity.fill(0x11);
  c.address_ciphertext = common::Bytes(48, 0x22);
  c.nonce.fill(0x33);
  c.request_unix_timestamp = 1'700'000'000;
  const auto text = authenticate_signed_text(c);
  ASSERT_EQ(text.size(), kAuthenticateSignedTextLength);
  EXPECT_EQ(text[0], 6);
  EXPECT_EQ(text[1], 0x11);
  EXPECT_EQ(text[33], 0x22);
  EXPECT_EQ(text[81], 0x33);
  // The timestamp is the last field, eight bytes with the highest first: 1,700,000,000 is
  // 0x6553F100, padded with four zero bytes.
  const common::Bytes tail(text.end() - 8, text.end());
  EXPECT_EQ(tail, (common::Bytes{0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00}));
}

TEST(AuthenticateRequestTest, RequestIsSignedAndSealedWithAFreshNonce) {
  runtime::VirtualClock clock;
  const auto key = *gateway_requests::SharedSymmetricKey::try_from_bytes(fixed_key());
  const auto identity =
      packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(testing::seed(5)), 0);
  // Both requests have the same inputs and the same clock, so a difference in the nonce can only
  // come from drawing a new one per request.
  auto a = new_authenticate_request(6, key, identity, clock);
  auto b = new_authenticate_request(6, key, identity, clock);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->content.nonce, b->content.nonce);
  EXPECT_EQ(a->content.request_unix_timestamp, 1'700'000'000u);
  // The 32 bytes of the public key plus a 16-byte authentication tag.
  EXPECT_EQ(a->content.address_ciphertext.size(), 48u);
  // What is sealed as the address is the client's own public key, so decrypting with the shared
  // key and the nonce sent along must give it back.
  EXPECT_EQ(*key.decrypt(a->content.address_ciphertext, a->content.nonce),
            common::to_bytes(identity.public_key().to_bytes()));
  // The signed text is rebuilt from the content of the request, as a receiver would do, so a field
  // changed after signing would show here.
  EXPECT_TRUE(identity.public_key()
                  .verify(authenticate_signed_text(a->content),
                          packets::ed25519::Signature(a->request_signature))
                  .has_value());
  // The version is the third argument here but the first in new_authenticate_request; 5 is used to
  // show that the value passed is the one that ends up in the request.
  auto wrapped = new_authenticate_v2(key, identity, 5, clock);
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(wrapped->as<ClientControlRequest::AuthenticateV2>());
  EXPECT_EQ(wrapped->as<ClientControlRequest::AuthenticateV2>()->request->content.protocol_version,
            5);
}

class InitClientTest : public testing::SessionTest {
 protected:
  // The config stores a pointer to the fixture's clock, so the clock must outlive the client made
  // here.
  InitGatewayClient make_init() {
    GatewayClientConfig cfg = GatewayClientConfig::new_default();
    cfg.clock = &clock_;
    return InitGatewayClient::create(io_.get_executor(), GatewayListeners{gw_.ws_url(), {}},
                                     gateway_identity(), identity(), nullptr, cfg);
  }

  // Runs an upgrade that is expected to panic and returns the text. If none comes, "no panic" is
  // returned, which no expected assertion text matches.
  static std::string panic_text(InitGatewayClient& init) {
    auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
    auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
    task::ShutdownToken token;
    // The upgrade is called on an rvalue, but the caller goes on using init. This works because
    // the conditions are checked before anything is moved out of it.
    try {
      (void)std::move(init).upgrade(PacketRouter(ack_tx, msg_tx, token), nullptr,
                                    statistics::ClientStatsSender(token), nullptr, token);
    } catch (const runtime::Panic& p) {
      return p.what();
    }
    return "no panic";
  }
};

TEST_F(InitClientTest, PlaceholdersGoNowhere) {
  auto init = make_init();
  EXPECT_EQ(init.inner.connection().kind(), SocketState::Kind::NotConnected);
  EXPECT_FALSE(init.inner.shared_key());
  EXPECT_FALSE(init.inner.stats_reporter().has_channel());
  EXPECT_FALSE(init.inner.shutdown_token().is_cancelled());
  token_.cancel();
  EXPECT_FALSE(init.inner.shutdown_token().is_cancelled()) << "a token of its own";
  // The provider placeholder has nobody behind it, so a request for a ticket must come back with
  // ChannelClosed and not wait forever.
  auto ticket = run(init.inner.bandwidth_ticket_provider().get_ecash_ticket(
      credentials::TicketType::V1MixnetEntry, gateway_identity(), 1,
      ecash::OffsetDateTime::from_utc({})));
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().kind, bandwidth::BandwidthControllerError::Kind::ChannelClosed);
}

// At first all three conditions are unmet, and each step mends just the one that was reported. The
// next text therefore shows which check comes after it.
TEST_F(InitClientTest, UpgradeChecksItsThreeConditionsInOrder) {
  auto init = make_init();
  EXPECT_EQ(panic_text(init), "assertion failed: inner.authenticated");
  init.inner.authenticated() = true;
  EXPECT_EQ(panic_text(init), "assertion failed: inner.connection.is_available()");
  // Connecting alone brings no key, so the third condition is still unmet.
  ASSERT_TRUE(run(init.inner.establish_connection()).has_value());
  EXPECT_EQ(panic_text(init), "assertion failed: inner.shared_key.is_some()");
}

TEST_F(InitClientTest, AnUpgradedClientKeepsTheRegistrationAndTheDefaults) {
  protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
  test::gateway::HandshakeOptions hs;
  hs.then = {GatewayProtocol::register_answer(true)};
  protocol_.set_handshake(hs);
  auto init = make_init();
  ASSERT_TRUE(run(init.inner.establish_connection()).has_value());
  auto key = run(init.inner.perform_initial_authentication());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // Noted before the upgrade. The same descriptor afterwards shows that the socket was handed over
  // and not opened again.
  const auto fd = init.inner.ws_fd();

  auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
  task::ShutdownToken token;
  // The start-up's descriptor callback is the one later connections report to.
  auto on_fd = std::make_shared<const std::function<void(int)>>([](int) {});
  // Consumes init, which must not be used after this. The new router, ticket provider, statistics
  // sender and token replace the placeholders.
  GatewayClient client = std::move(init).upgrade(
      PacketRouter(ack_tx, msg_tx, token),
      std::make_unique<test_support::bandwidth::RecordingTicketProvider>(script_),
      statistics::ClientStatsSender(token), on_fd, token);
  EXPECT_EQ(client.connection_fd_callback(), on_fd);
  EXPECT_TRUE(client.authenticated());
  EXPECT_TRUE(client.connection().is_available());
  EXPECT_EQ(client.ws_fd(), fd);
  // The pointer returned at registration, so the key object has moved along and was not derived a
  // second time.
  EXPECT_EQ(client.shared_key(), *key);
  EXPECT_EQ(client.negotiated_protocol(), 6);
  EXPECT_FALSE(client.cfg().bandwidth.credentials_mode);
  EXPECT_EQ(client.cfg().gateway_response_timeout, 300s);
  // The new handles are the ones in use: the provider answers from its script.
  auto none = run(client.bandwidth_ticket_provider().get_ecash_ticket(
      credentials::TicketType::V1MixnetEntry, gateway_identity(), 1,
      ecash::OffsetDateTime::from_utc({})));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(script_->ticket_calls.size(), 1u);
  // And the listener routes into the new router.
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  // Encrypted with the key from the gateway's side. The packet can only arrive intact if the
  // upgraded client kept the matching key.
  gw_.latest_session()->send_binary(
      GatewayProtocol::encrypted_frame(*protocol_.shared_key(), common::Bytes(1643, 9)));
  std::optional<PacketBatch> got;
  // try_recv does not block, so the loop is driven until a batch has passed through the listener
  // and the router.
  ASSERT_TRUE(drive([&] {
    if (auto b = msg_rx.try_recv())
      got = std::move(*b);
    return got.has_value();
  }));
  EXPECT_EQ(got->front(), common::Bytes(1643, 9));
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
