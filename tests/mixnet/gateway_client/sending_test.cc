// Bandwidth claims, packet and frame sends, and reconnection, against the
// loopback gateway under virtual time.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/gateway_client/session_fixture.h"

namespace tolvenmark::mixnet::gateway_client {
namespace {

using namespace std::chrono_literals;
using testing::filler_packet;
using K = GatewayClientError::Kind;
namespace log = common::log;
using test::gateway::Fault;
using test::gateway::GatewayProtocol;
using BCE = bandwidth::BandwidthControllerError;

// Drives a gateway client through bandwidth claims, packet sends and reconnection, with scripted
// gateway answers and a clock the tests move by hand. The fixtures build on each other: the claim
// tests set a client's state directly to reach one branch, the send tests use a client that is
// already listening, and the reconnection tests add a helper that steps over the pauses between
// attempts. Each test then compares the client's result with what the gateway received and what
// was logged. Request and connection counts run on for the whole test, so later checks include
// earlier steps.
class ClaimTest : public testing::SessionTest {
 protected:
  // Authenticated over an Available socket, holding `remaining` bytes.
  GatewayClient ready_client(std::int64_t remaining,
                             std::optional<GatewayClientConfig> cfg = std::nullopt,
                             std::optional<statistics::ClientStatsSender> stats = std::nullopt) {
    // The connection is real but the authentication is not: the flag, the protocol version and the
    // figure are written straight into the client. That leaves the gateway's request log free of
    // anything but the claims under test.
    auto client = make_client(true, std::move(cfg), std::move(stats));
    EXPECT_TRUE(run(client.establish_connection()).has_value());
    client.authenticated() = true;
    // Version 6 lets the ecash claims through; EcashNeedsAnAgreedProtocol shows that version 1 or
    // no version stops them.
    client.negotiated_protocol() = 6;
    client.bandwidth().update_and_log(remaining, false);
    return client;
  }

  GatewayClientConfig ecash_config() {
    auto cfg = config();
    cfg.bandwidth.credentials_mode = true;
    return cfg;
  }

  // The book number tells one ticket from another, so a test can check which one was reverted. The
  // spending data is the same on each call, which lets a test build it again for comparison.
  static bandwidth::PreparedCredential ticket(std::int64_t book = 42) {
    return bandwidth::PreparedCredential{credentials::CredentialSpendingData{},
                                         bandwidth::PreparedCredentialMetadata{book, 1, 7}};
  }
};

TEST_F(ClaimTest, TheThresholdAndTheCutoff) {
  protocol_.answer("claimFreeTestnetBandwidth", {GatewayProtocol::bandwidth(50'000'000)});
  // Exactly at the threshold nothing is claimed; one byte less, in the next client, starts a
  // claim.
  auto at = ready_client(40'000'000);
  ASSERT_TRUE(run(at.claim_initial_bandwidth()).has_value());
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 0u);
  EXPECT_EQ(at.bandwidth().remaining(), 40'000'000);

  log::CapturedLines logs;
  auto below = ready_client(39'999'999);
  ASSERT_TRUE(run(below.claim_initial_bandwidth()).has_value());
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 1u);
  EXPECT_EQ(below.bandwidth().remaining(), 50'000'000) << "the grant replaces the figure";
  for (auto [level, text] : std::vector<std::pair<log::Level, std::string>>{
           {log::Level::kInfo, "Claiming more bandwidth with existing credentials. Stop the "
                               "process now if you don't want that to happen."},
           {log::Level::kWarn, "Not enough bandwidth. Trying to get more bandwidth, this might "
                               "take a while"},
           {log::Level::kInfo, "The client is running in disabled credentials mode - attempting "
                               "to claim bandwidth without a credential"},
           {log::Level::kInfo, "managed to claim testnet bandwidth"}})
    EXPECT_TRUE(logs.contains(level, "[gateway_client] " + text)) << text;

  auto cfg = config();
  // A figure of 999 is below both the claim threshold and this cutoff. The cutoff wins: the call
  // fails and the claim count stays at the one made before.
  cfg.bandwidth.cutoff = 1000;
  auto cut = ready_client(999, cfg);
  auto r = run(cut.claim_initial_bandwidth());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the current available bandwidth (999.00 B) is below the minimum cutoff threshold off "
            "1000.00 B");
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 1u);

  // Without a cutoff even a negative figure passes.
  EXPECT_TRUE(BandwidthTickets{}.ensure_above_cutoff(-5'000'000).has_value());
  BandwidthTickets with_cutoff;
  // The cutoff itself is still allowed: -10 passes against -10, and -11 fails.
  with_cutoff.cutoff = -10;
  EXPECT_TRUE(with_cutoff.ensure_above_cutoff(-10).has_value());
  EXPECT_FALSE(with_cutoff.ensure_above_cutoff(-11).has_value());
}

TEST_F(ClaimTest, GuardsAndPreconditions) {
  auto client = ready_client(0);
  {
    // Holding the guard stands in for a claim under way elsewhere. A second claim then reports
    // success without sending anything, and the figure stays at 0; the guard is released at the
    // end of the block.
    auto held = client.bandwidth().begin_bandwidth_claim();
    ASSERT_TRUE(held);
    log::CapturedLines logs;
    ASSERT_TRUE(run(client.claim_bandwidth()).has_value());
    EXPECT_TRUE(logs.contains(log::Level::kDebug,
                              "[gateway_client] there's already an existing bandwidth claim "
                              "ongoing"));
    EXPECT_EQ(client.bandwidth().remaining(), 0);
  }
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 0u);

  auto fresh = make_client();
  EXPECT_EQ(run(fresh.claim_initial_bandwidth()).error().kind, K::NotAuthenticated);
  EXPECT_EQ(run(fresh.claim_bandwidth()).error().kind, K::NotAuthenticated);
  auto keyless = make_client(false);
  // With the flag forced on, the claim gets past the authentication check and reaches the check
  // for the key.
  keyless.authenticated() = true;
  EXPECT_EQ(run(keyless.claim_bandwidth()).error().kind, K::NoSharedKeyAvailable);
}

TEST_F(ClaimTest, FreeClaimAnswers) {
  // An absent `error` means the claim succeeds, and an empty `message` means the text is not
  // compared. Every client starts at 5, so a `remaining` of 5 says that the failed claim changed
  // nothing.
  struct Case {
    std::vector<std::string> answer;
    std::optional<K> error;
    std::string message;
    std::int64_t remaining;
  };
  const Case cases[] = {
      // A receipt first is skipped; upgrade mode still sets the figure.
      {{GatewayProtocol::send_receipt(3), GatewayProtocol::bandwidth(77, true)}, {}, "", 77},
      {{GatewayProtocol::error_text("no")}, K::GatewayError,
       "gateway returned an error response: no", 5},
      {{GatewayProtocol::out_of_bandwidth(10, 5)}, K::TypedGatewayError, "", 5},
      {{GatewayProtocol::supported_protocol(6)}, K::UnexpectedResponse,
       "received an unexpected response of type SupportedProtocol", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.back());
    protocol_.answer("claimFreeTestnetBandwidth", c.answer);
    log::CapturedLines logs;
    auto client = ready_client(5);
    auto r = run(client.claim_bandwidth());
    EXPECT_EQ(client.bandwidth().remaining(), c.remaining);
    // The one successful case carries the upgrade flag, so this branch can expect the upgrade
    // notice without a further condition.
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(logs.contains(log::Level::kInfo,
                                "[gateway_client] the system is currently undergoing an upgrade. "
                                "our bandwidth shouldn't have been metered"));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // The guard went with the failed claim: the next one starts.
    EXPECT_TRUE(client.bandwidth().begin_bandwidth_claim().has_value());
  }
}

TEST_F(ClaimTest, EcashClaimReportsTheSpentTicket) {
  // The test keeps the receiving end, so it can read the statistics events the client emits.
  auto [stats_tx, stats_rx] = runtime::unbounded_channel<statistics::ClientStatsEvents>();
  protocol_.answer("ecashCredential", {GatewayProtocol::bandwidth(90'000'000)});
  // The provider hands out what the script holds and records the calls made to it there, so the
  // test can inspect them afterwards.
  script_->ticket = ticket();
  log::CapturedLines logs;
  auto client = ready_client(0, ecash_config(), statistics::ClientStatsSender(stats_tx, token_));
  ASSERT_TRUE(run(client.claim_bandwidth()).has_value());
  EXPECT_EQ(client.bandwidth().remaining(), 90'000'000);
  EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] managed to claim ecash bandwidth"));
  ASSERT_EQ(script_->ticket_calls.size(), 1u);
  const auto& call = script_->ticket_calls[0];
  EXPECT_EQ(call.ticket_type.to_repr(), 0);
  EXPECT_EQ(call.gateway_id, gateway_identity());
  EXPECT_EQ(call.tickets_to_spend, 1u);
  // The spend time comes from the client's configured clock. Virtual time has not moved since, so
  // the two are equal exactly.
  EXPECT_EQ(call.spend_time.utc(), clock_.utc_now());
  EXPECT_TRUE(script_->reverts.empty());
  EXPECT_EQ(count_requests("ecashCredential"), 1u);
  // The spending data went sealed under the shared key.
  auto sent = ClientControlRequest::try_from(protocol_.requests().back());
  ASSERT_TRUE(sent.has_value());
  const auto* credential = sent->as<ClientControlRequest::EcashCredential>();
  ASSERT_TRUE(credential);
  gateway_requests::Nonce iv{};
  // The size must be checked before the copy below, which writes as many bytes as the request
  // carried into a fixed array.
  ASSERT_EQ(credential->iv.size(), iv.size());
  std::copy(credential->iv.begin(), credential->iv.end(), iv.begin());
  auto key = *gateway_requests::SharedSymmetricKey::try_from_bytes(testing::fixed_key());
  auto opened = key.decrypt(credential->enc_credential, iv);
  ASSERT_TRUE(opened.has_value());
  // Opening the request with the fixture's fixed key must give back the bytes of the ticket the
  // provider handed out.
  EXPECT_EQ(*opened, ticket().data.to_bytes());

  auto event = stats_rx.try_recv();
  ASSERT_TRUE(event.has_value());
  const auto* spent = event->as_connection();
  ASSERT_TRUE(spent);
  EXPECT_EQ(*spent, statistics::ConnectionStatsEvent::ticket_spent(0, 1));
  // One spent ticket gives one event and no second.
  EXPECT_FALSE(stats_rx.try_recv().has_value());
}

TEST_F(ClaimTest, EcashFailuresRevertExactlyTheTicketTaken) {
  // The flags choose where the claim breaks: before a ticket is taken, at the gateway, or while
  // the ticket is being returned. `reverted` says whether a revert is attempted, so it is also
  // true where that revert fails.
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // empty: no claim reaches the gateway
    bool no_ticket = false;
    bool provider_fails = false;
    bool revert_fails = false;
    K error;
    bool reverted;
  };
  // A ticket is returned when the gateway refuses it or gives an unusable answer. It is not
  // returned after a replay answer, which says that the gateway has already seen this ticket.
  const Case cases[] = {
      {"no ticket", {}, true, false, false, K::NoMoreBandwidthCredentials, false},
      {"provider error", {}, false, true, false, K::BandwidthControllerError, false},
      {"replayed", {GatewayProtocol::ticket_replay()}, false, false, false, K::TypedGatewayError,
       false},
      {"refused", {GatewayProtocol::error_text("bad ticket")}, false, false, false,
       K::GatewayError, true},
      {"out of bandwidth", {GatewayProtocol::out_of_bandwidth(1, 0)}, false, false, false,
       K::TypedGatewayError, true},
      {"wrong answer", {GatewayProtocol::supported_protocol(6)}, false, false, false,
       K::UnexpectedResponse, true},
      {"revert fails", {GatewayProtocol::error_text("bad ticket")}, false, false, true,
       K::BandwidthControllerError, true},
  };
  // Each case that prepares a ticket gets the next number: 101 for the provider error, 102 for the
  // replay, 103 for the refusal. A revert that named an earlier case's ticket would not match.
  std::int64_t book = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *script_ = {};
    if (!c.no_ticket)
      script_->ticket = ticket(++book);
    if (c.provider_fails)
      script_->ticket_error = BCE::with_text(BCE::Kind::Internal, "storage is on fire");
    if (c.revert_fails)
      script_->revert_error = BCE::with_text(BCE::Kind::Internal, "cannot revert");
    if (!c.answer.empty())
      protocol_.answer("ecashCredential", c.answer);
    log::CapturedLines logs;
    auto client = ready_client(10, ecash_config());
    auto r = run(client.claim_bandwidth());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.error) << r.error().message();
    EXPECT_EQ(client.bandwidth().remaining(), 10) << "the figure stays";
    // When the revert fails too, the caller gets the revert's error; the gateway's original
    // refusal survives in the log, as checked further down.
    if (c.revert_fails) {
      EXPECT_EQ(r.error().message(), "Bandwidth controller error: internal error: cannot revert");
    }
    if (c.reverted) {
      ASSERT_EQ(script_->reverts.size(), 1u);
      // `book` still holds this case's number, so the comparison proves that the ticket given back
      // is the one taken.
      EXPECT_EQ(script_->reverts[0], (bandwidth::PreparedCredentialMetadata{book, 1, 7}));
      EXPECT_TRUE(logs.contains(log::Level::kInfo,
                                "[gateway_client] attempting to revert ticket withdrawal..."));
    } else {
      EXPECT_TRUE(script_->reverts.empty());
    }
    if (std::string(c.name) == "replayed") {
      EXPECT_TRUE(r.error().is_ticket_replay());
      EXPECT_TRUE(logs.contains(log::Level::kWarn,
                                "[gateway_client] this was due to our ticket being replayed! have "
                                "you messed with the database file?"));
    }
    // Cases with no scripted answer fail before the gateway is asked, so this log line is expected
    // just for the others.
    if (!c.answer.empty()) {
      EXPECT_TRUE(logs.contains(log::Level::kError,
                                "[gateway_client] failed to claim ecash bandwidth with the "
                                "gateway...: " +
                                    (c.revert_fails ? std::string("gateway returned an error "
                                                                  "response: bad ticket")
                                                    : r.error().message())));
    }
  }
}

TEST_F(ClaimTest, EcashNeedsAnAgreedProtocol) {
  for (std::optional<std::uint8_t> v : {std::optional<std::uint8_t>(1), std::optional<std::uint8_t>()}) {
    // A ticket is on offer, so the refusal can come only from the protocol version. The empty call
    // list at the end shows that the check runs before a ticket is taken.
    script_->ticket = ticket();
    auto client = ready_client(0, ecash_config());
    client.negotiated_protocol() = v;
    auto r = run(client.claim_bandwidth());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              std::string("can not spend bandwidth credential with the gateway as it's using "
                          "outdated protocol (version: ") +
                  (v ? "Some(1)" : "None") + ")");
  }
  EXPECT_TRUE(script_->ticket_calls.empty());
}

class SendTest : public testing::SessionTest {
 protected:
  // Waits for at least n binary frames counted from the start of the test, not n new ones. Callers
  // keep a running total or add the count they started with.
  bool wait_for_binary(std::size_t n) {
    return gw_.wait_for([n](const std::vector<test::gateway::Frame>& frames) {
      std::size_t count = 0;
      for (const auto& f : frames)
        count += !f.text;
      return count >= n;
    });
  }

  // A config whose encoder fails on call `failing` (1-based) and those after.
  GatewayClientConfig failing_encoder(std::size_t failing) {
    auto cfg = config();
    // The counter is shared because the encoder may be copied along with the config; copies that
    // counted separately would fail at the wrong call.
    auto calls = std::make_shared<std::size_t>(0);
    cfg.packet_encoder = [calls, failing](gateway_requests::BinaryRequest request,
                                          const gateway_requests::SharedSymmetricKey& key)
        -> std::expected<gateway_requests::WsMessage, gateway_requests::GatewayRequestsError> {
      // Counting up before the comparison makes the calls 1-based: with `failing` at 3, calls 1
      // and 2 encode and call 3 is refused.
      if (++*calls >= failing)
        return std::unexpected(gateway_requests::GatewayRequestsError::other("packet refused"));
      return std::move(request).into_ws_message(key);
    };
    return cfg;
  }
};

TEST_F(SendTest, TheFrameKindFollowsTheAgreedVersion) {
  struct Case {
    std::optional<std::uint8_t> version;
    std::uint8_t kind;
  };
  // The boundary lies between 4 and 5. With no agreed version the older kind is used.
  const Case cases[] = {{std::nullopt, 1}, {1, 1}, {4, 1}, {5, 2}, {6, 2}};
  auto client = listening_client();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or(0));
    client.negotiated_protocol() = c.version;
    ASSERT_TRUE(run(client.send_mix_packet(filler_packet(c.kind))).has_value());
    // The total rises with each case, so this waits for the frame just sent and the last binary
    // frame is the right one to open.
    ASSERT_TRUE(wait_for_binary(++sent));
    auto [kind, plain] = open_frame(binary_frames().back());
    EXPECT_EQ(kind, c.kind);
    // The kind also served as the filler seed, so the same number rebuilds the packet that was
    // sent.
    EXPECT_EQ(plain,
              c.kind == 1 ? *filler_packet(1).into_v1_bytes() : *filler_packet(2).into_v2_bytes());
  }
}

// The checks run in a fixed order: authentication, then bandwidth, then the state of the socket.
// Each step here satisfies one check so that the next one is the one to answer.
TEST_F(SendTest, ChecksBeforeAnythingIsWritten) {
  auto client = make_client();
  log::CapturedLines logs;
  EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().message(),
            "Client is not authenticated");
  EXPECT_EQ(run(client.batch_send_mix_packets({filler_packet()})).error().kind,
            K::NotAuthenticated);
  client.authenticated() = true;
  // A figure this far above the threshold keeps the bandwidth gate from starting a claim, which
  // would need a connection.
  client.bandwidth().update_and_log(1'000'000'000, false);
  ClientControlRequest request(ClientControlRequest::SupportedProtocol{});
  EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().message(),
            "Connection to the gateway is not established");
  EXPECT_EQ(run(client.send_websocket_message_without_response(request)).error().kind,
            K::ConnectionNotEstablished);
  client.connection() = SocketState::invalid();
  EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().kind, K::ConnectionNotEstablished);
  EXPECT_EQ(run(client.send_websocket_message_without_response(request)).error().message(),
            "Connection is in an invalid state - please send a bug report");
  // Even an empty batch is refused on an invalid connection, so the state is checked before the
  // contents.
  EXPECT_EQ(run(client.batch_send_websocket_messages_without_response({})).error().kind,
            K::ConnectionInInvalidState);
  for (const auto& l : logs.lines())
    EXPECT_NE(l.level, log::Level::kWarn) << "refusals log nothing: " << l.text;

  // The bandwidth gate runs before the socket is looked at.
  auto cfg = config();
  // This client has no connection either. Getting the cutoff error and not the connection error is
  // what shows the order of the two checks.
  cfg.bandwidth.cutoff = 100;
  auto poor = make_client(true, cfg);
  poor.authenticated() = true;
  EXPECT_EQ(run(poor.send_mix_packet(filler_packet())).error().kind, K::BandwidthBelowCutoffValue);
  EXPECT_TRUE(gw_.received().empty());
}

TEST_F(SendTest, ABatchIsConvertedWholeBeforeItIsWritten) {
  // Packets 1 and 2 encode and packet 3 fails. Were each frame written as soon as it was ready,
  // the gateway would have two of them by then.
  auto client = listening_client(failing_encoder(3));
  std::vector<packets::MixPacket> five;
  for (std::uint8_t i = 0; i < 5; ++i)
    five.push_back(filler_packet(i));
  auto r = run(client.batch_send_mix_packets(std::move(five)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::RequestError);
  EXPECT_EQ(r.error().message(), "request error: " +
                                     gateway_requests::GatewayRequestsError::other("packet refused")
                                         .message());
  log::CapturedLines logs;
  // An empty batch succeeds, and it does not reach the encoder, which would refuse this call as
  // well.
  ASSERT_TRUE(run(client.batch_send_mix_packets({})).has_value());
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "[gateway_client] Sending 0 mix packets"));
  // Frames arrive asynchronously, so the check that none came is worth something only after giving
  // them time.
  spin(50ms);
  EXPECT_TRUE(binary_frames().empty());
}

TEST_F(SendTest, ABatchGoesOutInOrder) {
  auto client = listening_client();
  std::vector<packets::MixPacket> three;
  for (std::uint8_t i = 1; i <= 3; ++i)
    three.push_back(filler_packet(i));
  ASSERT_TRUE(run(client.batch_send_mix_packets(std::move(three))).has_value());
  ASSERT_TRUE(wait_for_binary(3));
  auto frames = binary_frames();
  // Each packet has its own filler seed, so a swapped pair would show as a mismatch.
  for (std::uint8_t i = 1; i <= 3; ++i)
    EXPECT_EQ(open_frame(frames[i - 1]).second, *filler_packet(i).into_v2_bytes());
}

TEST_F(SendTest, TheBandwidthGateClaimsFirst) {
  protocol_.answer("claimFreeTestnetBandwidth", {GatewayProtocol::bandwidth(80'000'000)});
  auto client = listening_client();
  // Exactly at the threshold, so the first send goes out without a claim. One byte less makes the
  // second send claim first.
  client.bandwidth().update_and_log(40'000'000, false);
  ASSERT_TRUE(run(client.send_mix_packet(filler_packet())).has_value());
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 0u);
  client.bandwidth().update_and_log(39'999'999, false);
  ASSERT_TRUE(run(client.send_mix_packet(filler_packet())).has_value());
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 1u);
  EXPECT_EQ(client.bandwidth().remaining(), 80'000'000);
  ASSERT_TRUE(wait_for_binary(2));
  auto frames = gw_.received();
  EXPECT_FALSE(frames.back().text) << "the claim came before the frame";

  // A failed claim fails the send, and the next send tries again.
  protocol_.answer("claimFreeTestnetBandwidth", {GatewayProtocol::error_text("later")});
  // Both sends below fail in their own claim, which takes the count from 1 to 3.
  client.bandwidth().update_and_log(5, false);
  EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().kind, K::GatewayError);
  EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().kind, K::GatewayError);
  EXPECT_EQ(count_requests("claimFreeTestnetBandwidth"), 3u);
  // A claim on a listening client needs the connection for its answer. Afterwards the connection
  // must be back in its listening state, even though the claim failed.
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
}

TEST_F(SendTest, ADelegatedWriteErrorRecoversOnceAndReportsTheWrite) {
  // A gateway that stops reading lets the socket buffers fill up, so the client's write stalls
  // instead of failing at once.
  gw_.set_fault(Fault::kStopReading);
  auto client = make_client();
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  client.authenticated() = true;
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  log::CapturedLines logs;
  // Far more than the socket buffers hold.
  auto r = start(client.send_with_reconnection_on_failure(
      WsMessage::binary_message(common::Bytes(32 << 20, 1))));
  // The write's limit is the only timer; it gives up and closes the socket.
  ASSERT_TRUE(drive([&] { return clock_.next_deadline().has_value(); }));
  advance(30s);
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  ASSERT_FALSE(r->value().has_value());
  const auto& e = r->value().error();
  EXPECT_EQ(e.kind, K::NetworkError);
  ASSERT_TRUE(e.ws);
  EXPECT_EQ(e.ws->kind, WsError::Kind::kTimeout) << "the write's own error, whatever recovery did";
  // A timeout does not count as a closed connection, which is why no reconnection follows.
  EXPECT_FALSE(e.is_closed_connection());
  // Counted and not just searched for, because the test is about each message appearing once.
  std::size_t first = 0, warned = 0, also = 0;
  for (const auto& l : logs.lines()) {
    first += l.level == log::Level::kError &&
             l.text.starts_with("[gateway_client] failed to send message without response - ");
    warned += l.level == log::Level::kWarn && l.text == "[gateway_client] " + e.message();
    also += l.level == log::Level::kError &&
            l.text.starts_with("[gateway_client] ... and the delegated stream has also errored "
                               "out - ");
  }
  EXPECT_EQ(first, 1u);
  // The closed socket may have ended the listener before recovery asked it.
  EXPECT_EQ(also, client.connection().is_available() ? 0u : 1u);
  EXPECT_EQ(warned, 1u) << "not a closed connection: warned, no reconnection";
  EXPECT_FALSE(logs.contains(log::Level::kInfo, "[gateway_client] Attempting gateway reconnection..."));
}

TEST_F(SendTest, ClientRequestsTravelSealed) {
  auto keyless = make_client(false);
  // Without a shared key the request cannot be sealed, and the call reports an invalid connection
  // state.
  EXPECT_EQ(run(keyless.send_client_request(ClientRequest::ForgetMe{true, false})).error().kind,
            K::ConnectionInInvalidState);
  auto client = listening_client();
  ASSERT_TRUE(run(client.send_client_request(ClientRequest::ForgetMe{true, false})).has_value());
  ASSERT_TRUE(gw_.wait_for([](const std::vector<test::gateway::Frame>& frames) {
    return !frames.empty() &&
           frames.back().payload.find("\"type\":\"encryptedRequest\"") != std::string::npos;
  }));
  // The outer type is readable on the wire, but the name of the request inside must not be.
  EXPECT_EQ(gw_.received().back().payload.find("forget"), std::string::npos);
}

// Extends the send fixture to reuse its failing encoder and its wait for binary frames.
class ReconnectTest : public SendTest {
 protected:
  // Runs `op` to its end, moving virtual time only across the pauses between
  // attempts (the only 5 s timers); returns how many pauses it took.
  template <typename T>
  std::size_t run_with_pauses(std::shared_ptr<std::optional<T>>& r,
                              runtime::Duration backoff = 5s,
                              const std::function<void()>& on_pause = {}) {
    std::size_t pauses = 0;
    for (;;) {
      // Set afresh each round, so that after drive returns it tells a pause from a finished
      // operation.
      bool paused = false;
      const bool finished = drive([&] {
        if (r->has_value())
          return true;
        auto next = clock_.next_deadline();
        // Virtual time stands still between advances, so a pause that has just begun ends exactly
        // one backoff from now. Timers with other deadlines are left alone.
        paused = next && *next == clock_.now() + backoff;
        return paused;
      });
      // Throwing here keeps callers from reading a result that was never set.
      if (!finished)
        throw std::runtime_error("reconnection did not finish");
      if (!paused)
        return pauses;
      ++pauses;
      // The hook runs while the pause is still pending, before time moves, so it can interrupt the
      // wait itself.
      if (on_pause)
        on_pause();
      advance(backoff);
    }
  }

  // Authenticated and listening, with `attempts` configured.
  GatewayClient reconnecting_client(std::size_t attempts, GatewayClientConfig cfg) {
    cfg.reconnection_attempts = attempts;
    return listening_client(cfg);
  }
};

TEST_F(ReconnectTest, AttemptsAndPauses) {
  struct Case {
    std::size_t attempts;
    std::size_t refused;
    bool succeeds;
    std::size_t pauses;
  };
  // The pauses fall between attempts and not after the last one: ten refusals give nine. Zero
  // configured attempts still makes one try.
  const Case cases[] = {
      {0, 1, false, 0}, {1, 1, false, 0}, {1, 0, true, 0},
      {10, 3, true, 3}, {10, 10, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attempts) + " attempts, " + std::to_string(c.refused) +
                 " refused");
    auto client = reconnecting_client(c.attempts, config());
    const auto accepted = gw_.accepted();
    // The fault is set after the client has connected, so that its first connection does not use
    // up one of the refusals.
    gw_.set_fault_for_next(Fault::kRefuseUpgrade, c.refused);
    log::CapturedLines logs;
    auto r = start(client.attempt_reconnection());
    EXPECT_EQ(run_with_pauses(r), c.pauses);
    EXPECT_EQ(r->value().has_value(), c.succeeds);
    // With 10 attempts and 3 refusals, 4 connections are made; with 10 refusals, 10. The lower
    // bound of one covers the case configured with zero.
    const std::size_t made = c.succeeds ? c.refused + 1 : std::max<std::size_t>(c.attempts, 1);
    EXPECT_EQ(gw_.accepted() - accepted, made) << "each attempt connects afresh";
    EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] Attempting gateway reconnection..."));
    // The last attempt is logged without trailing dots. With zero attempts configured the number
    // in the text is 0, although one attempt is made.
    if (c.attempts <= 1) {
      EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] reconnection attempt " +
                                                       std::to_string(c.attempts)));
    }
    if (c.succeeds) {
      EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] managed to reconnect!"));
      EXPECT_TRUE(client.authenticated());
      EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
      continue;
    }
    EXPECT_EQ(r->value().error().kind, K::NetworkConnectionFailed) << r->value().error().message();
    EXPECT_TRUE(logs.contains(log::Level::kError, "[gateway_client] failed to reconnect after " +
                                                      std::to_string(c.attempts) + " attempts"));
    // Attempts 1 to 9 are followed by a pause and end in dots; the tenth has none after it.
    if (c.attempts == 10) {
      for (int i = 1; i <= 9; ++i)
        EXPECT_TRUE(logs.contains(log::Level::kInfo,
                                  "[gateway_client] reconnection attempt " + std::to_string(i) +
                                      "..."));
      EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] reconnection attempt 10"));
    }
    // Left unauthenticated: sends fail at once and start nothing.
    EXPECT_FALSE(client.authenticated());
    // The count is taken again so that the check below covers this send alone and not the attempts
    // before it.
    const auto before = gw_.accepted();
    EXPECT_EQ(run(client.send_mix_packet(filler_packet())).error().message(),
              "Client is not authenticated");
    EXPECT_EQ(gw_.accepted(), before);
  }
}

TEST_F(ReconnectTest, ShutdownEndsThePause) {
  auto client = reconnecting_client(10, config());
  gw_.set_fault_for_next(Fault::kRefuseUpgrade, 10);
  auto r = start(client.attempt_reconnection());
  // The token is cancelled in the first pause. The client returns after that one pause although
  // nine attempts were left.
  EXPECT_EQ(run_with_pauses(r, 5s, [&] { token_.cancel(); }), 1u);
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().kind, K::ShutdownInProgress);
}

TEST_F(ReconnectTest, AnAvailableSocketIsNotReused) {
  auto client = make_client();
  // Connected but not listening, so the client holds a socket that looks usable. A reconnection
  // must open a new one all the same.
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  client.negotiated_protocol() = 6;
  answer_authentication();
  auto r = start(client.attempt_reconnection());
  run_with_pauses(r);
  ASSERT_TRUE(r->value().has_value()) << r->value().error().message();
  EXPECT_EQ(gw_.accepted(), 2u);
  EXPECT_EQ(protocol_.authentications().size(), 1u);
  // Sessions are numbered from 0, so index 1 is the second connection.
  EXPECT_EQ(gw_.latest_session()->index(), 1u) << "authenticated over the new connection";
}

TEST_F(ReconnectTest, ClosedConnectionsReconnectAndResendOnce) {
  struct Case {
    const char* name;
    bool reset;
    std::size_t batch;  // 0: a single packet
  };
  const Case cases[] = {
      {"close, one packet", false, 0},
      {"reset, one packet", true, 0},
      {"close, batch", false, 3},
      {"reset, batch", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = reconnecting_client(10, config());
    client.negotiated_protocol() = 4;  // the new session agrees 6: kind 1 becomes kind 2
    // The gateway keeps the frames of earlier cases, so each case counts from where the last one
    // ended.
    const auto frames_before = binary_frames().size();
    if (c.reset)
      session_->reset();
    else
      session_->close();
    // Lets the close or reset reach the client, so that the send meets a dead connection.
    spin(100ms);
    log::CapturedLines logs;
    std::shared_ptr<std::optional<std::expected<void, GatewayClientError>>> r;
    if (c.batch == 0) {
      r = start(client.send_mix_packet(filler_packet(1)));
    } else {
      std::vector<packets::MixPacket> batch;
      for (std::size_t i = 1; i <= c.batch; ++i)
        batch.push_back(filler_packet(static_cast<std::uint8_t>(i)));
      r = start(client.batch_send_mix_packets(std::move(batch)));
    }
    run_with_pauses(r);
    ASSERT_TRUE(r->value().has_value()) << r->value().error().message();
    EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] managed to reconnect!"));
    const std::size_t n = c.batch == 0 ? 1 : c.batch;
    ASSERT_TRUE(wait_for_binary(frames_before + n));
    auto frames = binary_frames();
    // The wait above accepts more than n frames; this check rules out a packet sent twice.
    ASSERT_EQ(frames.size(), frames_before + n) << "sent once over the new connection";
    for (std::size_t i = 0; i < n; ++i) {
      auto [kind, plain] = open_frame(frames[frames_before + i]);
      // The packet was first encoded as kind 1 for version 4. Arriving as kind 2 shows that the
      // resend encodes it again for the new session and does not replay the old bytes.
      EXPECT_EQ(kind, 2);
      EXPECT_EQ(plain, *filler_packet(static_cast<std::uint8_t>(i + 1)).into_v2_bytes());
    }
    // The reconnection replaced the session the fixture was holding, so it is pointed at the new
    // one.
    session_ = gw_.latest_session();
  }
}

TEST_F(ReconnectTest, AFailedResendIsReportedWithoutASecondReconnection) {
  // The send's own conversion works; the resend's does not.
  auto client = reconnecting_client(10, failing_encoder(2));
  session_->close();
  spin(100ms);
  log::CapturedLines logs;
  auto r = start(client.send_mix_packet(filler_packet()));
  run_with_pauses(r);
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().kind, K::RequestError);
  // The first connection and one reconnection. A failed resend that started another round would
  // make it three.
  EXPECT_EQ(gw_.accepted(), 2u);
  std::size_t reconnections = 0;
  for (const auto& l : logs.lines())
    reconnections += l.text == "[gateway_client] Attempting gateway reconnection...";
  EXPECT_EQ(reconnections, 1u);
  EXPECT_TRUE(client.authenticated()) << "the new session stands";
}

TEST_F(ReconnectTest, WithoutReconnectionTheClosedConnectionIsReported) {
  auto cfg = config();
  // With this off, the send hands the closed connection straight back to its caller and leaves the
  // decision there.
  cfg.reconnect_on_failure = false;
  auto client = listening_client(cfg);
  session_->close();
  spin(100ms);
  log::CapturedLines logs;
  auto r = run(client.send_mix_packet(filler_packet()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_closed_connection()) << r.error().message();
  EXPECT_TRUE(logs.contains(log::Level::kWarn, "[gateway_client] " + r.error().message()));
  // Still the first connection alone, so nothing was retried behind the caller's back.
  EXPECT_EQ(gw_.accepted(), 1u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
