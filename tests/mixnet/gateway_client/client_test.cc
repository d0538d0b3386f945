// The client record, the listener and its router, socket recovery and the
// control exchange, against the loopback gateway. The key is fixed so the
// gateway can seal frames with its own code.
#include "mixnet/gateway_client/client.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/gateway_client/test_support.h"
#include "mixnet/network_defaults/network_details.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"

namespace tolvenmark::mixnet::gateway_client {
namespace {

using namespace std::chrono_literals;
using test::gateway::GatewayDouble;
using test::gateway::GatewayProtocol;
using K = GatewayClientError::Kind;
namespace log = common::log;
using testing::fixed_key;
using testing::seed;

// A distinct fill byte marks a packet, so tests that send several of the same length can tell
// which one arrived where.
common::Bytes payload(std::size_t n, std::uint8_t fill = 0xab) {
  return common::Bytes(n, fill);
}

// Records what reaches each channel, and in which order.
struct RecordingRouter final : GatewayPacketRouter {
  // One entry per call, not per packet, so tests can check how packets were grouped as well as
  // which channel came first.
  std::vector<std::pair<std::string, PacketBatch>> calls;
  std::expected<void, GatewayClientError> route_mixnet_messages(PacketBatch b) override {
    calls.emplace_back("messages", std::move(b));
    return {};
  }
  std::expected<void, GatewayClientError> route_acks(PacketBatch b) override {
    calls.emplace_back("acks", std::move(b));
    return {};
  }
};

// Lengths 48 and 49 pin the upper edge of the acknowledgement range. 2048 lies between the
// accepted 1652 and 7787 and is still dropped, so message lengths are a set of sizes and not one
// continuous range.
TEST(PacketRouterTest, LengthsDecideTheChannel) {
  struct Case {
    std::size_t length;
    const char* destination;  // "" when dropped
  };
  const Case cases[] = {
      {0, "acks"},         {21, "acks"},         {48, "acks"},         {49, ""},
      {1643, "messages"},  {1652, "messages"},   {2048, ""},           {7787, "messages"},
      {15979, "messages"}, {32363, "messages"},
  };
  for (const auto& c : cases) {
    log::CapturedLines logs;
    // A fresh router and log capture per case keep the call count at one and stop an earlier
    // warning from satisfying a later check.
    RecordingRouter router;
    // Dropping a packet of unexpected size is not an error: the call succeeds for 49 and 2048 too,
    // and just the warning shows the loss.
    ASSERT_TRUE(router.route_received({payload(c.length)}).has_value());
    if (std::string(c.destination).empty()) {
      EXPECT_TRUE(router.calls.empty()) << c.length;
      EXPECT_TRUE(logs.contains(log::Level::kWarn,
                                "[gateway_client] Received message of unexpected size. Probably "
                                "from an outdated client... len: " +
                                    std::to_string(c.length)));
      continue;
    }
    ASSERT_EQ(router.calls.size(), 1u) << c.length;
    EXPECT_EQ(router.calls[0].first, c.destination) << c.length;
  }
}

TEST(PacketRouterTest, MessagesGoBeforeTheAcknowledgementsOfTheSameBatch) {
  RecordingRouter router;
  // The batch starts with an acknowledgement on purpose, so arrival order alone would put acks
  // first. The fills 1 and 2 then show that the two acks share one call and keep their relative
  // order.
  ASSERT_TRUE(router.route_received({payload(21, 1), payload(1643), payload(7, 2)}).has_value());
  ASSERT_EQ(router.calls.size(), 2u);
  EXPECT_EQ(router.calls[0].first, "messages");
  EXPECT_EQ(router.calls[0].second.size(), 1u);
  EXPECT_EQ(router.calls[1].first, "acks");
  ASSERT_EQ(router.calls[1].second.size(), 2u);
  EXPECT_EQ(router.calls[1].second[0], payload(21, 1));
  EXPECT_EQ(router.calls[1].second[1], payload(7, 2));
}

TEST(PacketRouterTest, ClosedChannelsDuringShutdown) {
  task::ShutdownToken token;
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
  // The acknowledgement sender comes first and the message sender second. Both have the same type,
  // so swapping them would still compile.
  PacketRouter router(ack_tx, msg_tx, token);
  { auto gone = std::move(msg_rx); }
  // The message receiver was moved into a scope that has already ended, so a send on that channel
  // now fails. With the token cancelled, the router reports the failed send as a shutdown error
  // and logs a warning.
  token.cancel();
  log::CapturedLines logs;
  auto r = router.route_received({payload(1643)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "this operation couldn't be completed as the program is in the process of shutting "
            "down");
  EXPECT_TRUE(logs.contains(
      log::Level::kWarn, "[gateway_client] Failed to send mixnet messages due to receiver task shutdown"));
  // Cancelling the token does not by itself make routing fail; a batch whose channel still has its
  // receiver goes through.
  EXPECT_TRUE(router.route_received({payload(21)}).has_value()) << "the ack channel is open";
}

// Fixture that joins a real client to the loopback gateway. The inherited loop helpers drive the
// client's coroutines, and the inherited channels receive what its router passes on.
class ClientTest : public testing::RoutedLoopTest {
 protected:
  // The fixed seed gives the gateway a stable identity, whose public key make_client hands to the
  // client. Attaching waits for the constructor body because gw_ is built after protocol_.
  ClientTest() : protocol_(seed(3)) { protocol_.attach(gw_); }
  explicit ClientTest(test::gateway::GatewayOptions options)
      : protocol_(seed(3)), gw_(std::move(options)) {
    protocol_.attach(gw_);
  }

  // Builds a client without connecting it. With with_key false the shared key stays null, and
  // without a fallback the primary address is the sole one.
  GatewayClient make_client(bool with_key = true, std::optional<std::string> fallback = {}) {
    GatewayClientConfig cfg = GatewayClientConfig::new_default();
    // The client reads time through this pointer, so its limits pass when a test calls advance and
    // not in real time. The clock belongs to the fixture and must outlive the client.
    cfg.clock = &clock_;
    SharedKey key;
    if (with_key)
      key = std::make_shared<const gateway_requests::SharedSymmetricKey>(
          *gateway_requests::SharedSymmetricKey::try_from_bytes(fixed_key()));
    // The receiving end is destroyed when this function returns, so bandwidth requests have no
    // reader. A test that needs answers to them must keep req_rx alive.
    auto [req_tx, req_rx] = runtime::unbounded_channel<bandwidth::BandwidthControllerRequest>();
    return GatewayClient::create(
        io_.get_executor(), cfg,
        GatewayConfig{GatewayListeners{primary_url(), std::move(fallback)},
                      *packets::ed25519::PublicKey::from_bytes(protocol_.identity_public_key())},
        identity(), key, PacketRouter(*ack_tx_, *msg_tx_, token_),
        std::make_unique<bandwidth::BandwidthControllerRequestSender>(req_tx),
        statistics::ClientStatsSender(token_), nullptr, token_);
  }

  // Derived fixtures override this to send the client elsewhere. It is called from make_client,
  // after the whole fixture is built, so the override may use members of the derived class.
  virtual std::string primary_url() { return gw_.ws_url(); }

  // Connected, authenticated and listening.
  GatewayClient listening_client() {
    auto client = make_client();
    // The checks here are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns a client.
    auto r = run(client.establish_connection());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // The flag is set by hand in place of an authentication exchange;
    // start_listening_for_mixnet_messages refuses to run without it.
    client.authenticated() = true;
    EXPECT_TRUE(client.start_listening_for_mixnet_messages().has_value());
    // Points at the newest connection, so a second call to this helper makes session_ refer to the
    // second client's link and no longer to the first.
    session_ = gw_.latest_session();
    return client;
  }

  // Takes what is queued at this moment without waiting, and keeps batch boundaries so that tests
  // can check the grouping. Batches taken are gone from the channel, so callers that poll must
  // accumulate the results.
  std::vector<PacketBatch> drain(runtime::Receiver<PacketBatch>& rx) {
    std::vector<PacketBatch> out;
    while (auto b = rx.try_recv())
      out.push_back(std::move(*b));
    return out;
  }

  // Seals with the same fixed key that make_client gives the client. Needs session_, so
  // listening_client must have run before.
  void push_frame(const common::Bytes& plaintext) {
    session_->send_binary(GatewayProtocol::encrypted_frame(fixed_key(), plaintext));
  }

  // The gateway's thread calls the protocol: it stops first.
  GatewayProtocol protocol_;
  // Members are destroyed in reverse order of declaration, so this must stay below protocol_.
  GatewayDouble gw_;
  std::optional<test::gateway::Session> session_;
};

TEST_F(ClientTest, NewClientStartsDisconnectedWithTheDefaults) {
  auto client = make_client(false);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::NotConnected);
  EXPECT_FALSE(client.ws_fd());
  EXPECT_FALSE(client.shared_key());
  EXPECT_FALSE(client.negotiated_protocol());
  EXPECT_FALSE(client.authenticated());
  const auto d = GatewayClientConfig::new_default();
  EXPECT_FALSE(d.bandwidth.cutoff);
  // The same figure is the boundary used in the out-of-bandwidth test below; a new default means
  // new cases there.
  EXPECT_EQ(d.bandwidth.remaining_bandwidth_threshold, 40'000'000);
  EXPECT_FALSE(d.bandwidth.credentials_mode);
  // The tests that advance the clock rely on these defaults: the response limit of 300 s in the
  // long wait, and the write limit of 30 s in the failed write.
  EXPECT_EQ(d.gateway_response_timeout, 300s);
  EXPECT_EQ(d.reconnection_backoff, 5s);
  EXPECT_EQ(d.reconnection_attempts, 10u);
  EXPECT_TRUE(d.reconnect_on_failure);
  EXPECT_TRUE(d.own_dns_resolution);
  EXPECT_EQ(d.connect_timeout, 10s);
  EXPECT_EQ(d.handshake_timeout, 10s);
  EXPECT_EQ(d.write_timeout, 30s);
  EXPECT_EQ(SocketState::not_connected().to_string(), "not connected");
  EXPECT_EQ(SocketState::invalid().to_string(), "invalid");
}

TEST_F(ClientTest, ListenerStateRules) {
  auto client = make_client();
  // This client is neither authenticated nor connected, and the error names authentication: that
  // check comes before the one on the socket state.
  EXPECT_EQ(client.start_listening_for_mixnet_messages().error().message(),
            "Client is not authenticated");
  client.authenticated() = true;
  log::CapturedLines logs;
  EXPECT_EQ(client.start_listening_for_mixnet_messages().error().kind, K::ConnectionInInvalidState);
  EXPECT_TRUE(logs.contains(log::Level::kError,
                            "[gateway_client] attempted to start mixnet listener whilst the "
                            "connection is in not connected state!"));
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  // Read while the socket is whole, to compare with the value reported once the listener holds the
  // read side.
  const auto fd = client.ws_fd();
  ASSERT_TRUE(fd);
  EXPECT_EQ(client.connection().to_string(), "available");
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  EXPECT_EQ(client.connection().to_string(), "partially delegated");
  EXPECT_EQ(client.ws_fd(), fd) << "the descriptor recorded at the split";
  // Starting again while already listening succeeds and leaves the state as it was, so callers
  // need not check first.
  ASSERT_TRUE(client.start_listening_for_mixnet_messages().has_value());
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
}

class FallbackTest : public ClientTest {
 protected:
  // refused_ is initialised after the ClientTest part, so the base constructor must not call this
  // function.
  std::string primary_url() override { return refused_; }
  const std::string refused_ =
      "ws://127.0.0.1:" + std::to_string(test::gateway::closed_port()) + "/";
};

TEST_F(FallbackTest, FailedPrimaryWarnsAndTriesTheFallback) {
  log::CapturedLines logs;
  auto client = make_client(true, gw_.ws_url());
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  EXPECT_TRUE(client.connection().is_available());
  // The middle of the warning holds an error text that can vary, so the line is matched by its
  // start and its end.
  bool warned = false;
  for (const auto& l : logs.lines())
    warned |= l.level == log::Level::kWarn &&
              l.text.starts_with("[gateway_client] Main endpoint failed " + primary_url() +
                                 " : connection failed: ") &&
              l.text.ends_with(", trying fallback : " + gw_.ws_url());
  EXPECT_TRUE(warned);

  log::CapturedLines quiet;
  // With the same refused address and no fallback, the failure goes to the caller as an error and
  // no warning is logged.
  auto lone = make_client(true);
  auto r = run(lone.establish_connection());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  for (const auto& l : quiet.lines())
    EXPECT_NE(l.level, log::Level::kWarn) << l.text;
}

// A wss gateway whose certificate comes from a private authority: the
// network details file's authority file, installed for the process at
// start-up, is what a default configuration trusts besides the built-in ones.
class PrivateAuthorityTest : public ClientTest {
 protected:
  PrivateAuthorityTest() : ClientTest(tls_options()) {}
  // The authority file is a setting of the whole process, so it is cleared here to keep later
  // tests in the same run from inheriting it.
  ~PrivateAuthorityTest() override { network_defaults::set_process_trust_ca_file(std::nullopt); }
  static test::gateway::GatewayOptions tls_options() {
    test::gateway::GatewayOptions o;
    o.tls = testing::test_ca().issue({}, {"127.0.0.1"});
    return o;
  }
  std::string primary_url() override { return gw_.wss_url("127.0.0.1"); }
};

TEST_F(PrivateAuthorityTest, TheDetailsFileAuthorityReachesTheGatewayLink) {
  struct Case {
    const char* name;
    std::optional<std::string> authority_file;
    bool connects;
  };
  const Case cases[] = {
      {"without the file", std::nullopt, false},
      {"with the file", testing::test_ca().cert_file(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before make_client, since new_default copies the setting into the configuration at
    // that point.
    network_defaults::set_process_trust_ca_file(c.authority_file);
    EXPECT_EQ(GatewayClientConfig::new_default().trust_ca_file, c.authority_file);
    auto client = make_client();
    auto r = run(client.establish_connection());
    ASSERT_EQ(r.has_value(), c.connects) << (r ? "" : r.error().message());
    if (!c.connects) {
      EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
      ASSERT_TRUE(r.error().ws);
      EXPECT_EQ(r.error().ws->kind, WsError::Kind::kTls) << r.error().message();
    }
  }
  auto ups = gw_.upgrades();
  // Two connections were tried but one upgrade is seen: the case without the authority file fails
  // in the TLS handshake, before any upgrade request is sent.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].tls);
}

TEST_F(ClientTest, PushedFramesOfEveryLengthAreRouted) {
  auto client = listening_client();
  const std::size_t lengths[] = {0, 21, 48, 49, 1643, 1652, 2048, 7787, 15979, 32363};
  for (std::size_t n : lengths)
    push_frame(payload(n));
  std::vector<std::size_t> acks, messages;
  // The ten frames split into three acks and five messages; 49 and 2048 are dropped. The vectors
  // live outside the lambda because it runs repeatedly and each drain empties the channels.
  ASSERT_TRUE(drive([&] {
    for (auto& b : drain(*ack_rx_))
      for (auto& p : b)
        acks.push_back(p.size());
    for (auto& b : drain(*msg_rx_))
      for (auto& p : b)
        messages.push_back(p.size());
    return acks.size() == 3 && messages.size() == 5;
  }));
  EXPECT_EQ(acks, (std::vector<std::size_t>{0, 21, 48}));
  EXPECT_EQ(messages, (std::vector<std::size_t>{1643, 1652, 7787, 15979, 32363}));
}

TEST_F(ClientTest, BadAndPlainFramesAreSkippedAndTheRestRouted) {
  auto client = listening_client();
  log::CapturedLines logs;
  push_frame(payload(1643, 1));
  session_->send_binary({1, 1, 2, 3});                                // too short
  session_->send_binary(GatewayProtocol::plain_frame(payload(1643)));  // flag 0
  auto corrupt = GatewayProtocol::encrypted_frame(fixed_key(), payload(1643));
  // Flipping one bit leaves the length valid, so the frame is refused by verification and not by
  // its size.
  corrupt.back() ^= 1;
  session_->send_binary(corrupt);
  session_->send_text("{ not json");
  push_frame(payload(1643, 2));
  std::vector<common::Bytes> got;
  // The frame filled with 2 was sent last, so once it arrives the bad ones before it have been
  // handled and their log lines can be counted.
  ASSERT_TRUE(drive([&] {
    for (auto& b : drain(*msg_rx_))
      for (auto& p : b)
        got.push_back(p);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], payload(1643, 1));
  EXPECT_EQ(got[1], payload(1643, 2));
  // The three are the short frame, the plain frame and the corrupted one. The malformed text is
  // skipped without this line.
  std::size_t refused = 0;
  for (const auto& l : logs.lines())
    refused += l.text == "[gateway_client] failed to decrypt and verify received message!";
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
  // The listener still runs: recovery takes the read side back.
  ASSERT_TRUE(run(client.recover_socket_connection()).has_value());
  EXPECT_TRUE(client.connection().is_available());
}

TEST_F(ClientTest, TextsWhileListening) {
  auto client = listening_client();
  log::CapturedLines logs;
  session_->send_text(GatewayProtocol::send_receipt(123456));
  session_->send_text(GatewayProtocol::out_of_bandwidth(1000, 500));
  session_->send_text(GatewayProtocol::encrypted_ack(fixed_key(), "ForgetMeAck"));
  session_->send_text(GatewayProtocol::encrypted_ack(fixed_key(), "RememberMeAck"));
  session_->send_text(GatewayProtocol::bandwidth(5));
  session_->send_text(GatewayProtocol::supported_protocol(6));
  // The unsupported type was sent last, so its warning shows that the earlier texts were handled
  // as well.
  ASSERT_TRUE(drive([&] {
    return logs.contains(log::Level::kWarn,
                         "[gateway_client] received illegal message of type 'SupportedProtocol' "
                         "in an authenticated client");
  }));
  // The 500 comes from the out-of-bandwidth message. The later Bandwidth message carrying 5 is
  // refused as illegal here and does not change the balance.
  EXPECT_EQ(client.bandwidth().remaining(), 500);
  EXPECT_TRUE(logs.contains(
      log::Level::kWarn,
      "[gateway_client] run out of bandwidth when attempting to send the message! we got 500.00 B "
      "available, but needed at least 1000.00 B to send the previous message"));
  EXPECT_TRUE(logs.contains(log::Level::kInfo, "[gateway_client] received forget me acknowledgement"));
  EXPECT_TRUE(
      logs.contains(log::Level::kInfo, "[gateway_client] received remember me acknowledgement"));
  EXPECT_TRUE(logs.contains(log::Level::kWarn,
                            "[gateway_client] received illegal message of type 'Bandwidth' in an "
                            "authenticated client"));
  // The gateway's error ends the listener; recovery reports it.
  session_->send_text(GatewayProtocol::error_text("you are banned"));
  // Gives the listener time to read the error and end by itself before recovery asks for the read
  // side.
  spin(100ms);
  auto r = run(client.recover_socket_connection());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "gateway returned an error response: you are banned");
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::Invalid);
}

// The out-of-bandwidth figure is logged at once; from 40,000,000 bytes up its
// upgrade-mode flag is not known.
TEST_F(ClientTest, OutOfBandwidthLinesCarryTheUpgradeModeTheyKnow) {
  struct Case {
    std::int64_t available;
    log::Level level;
    const char* line;
  };
  // Both 39,999,999 and 40,000,000 bytes print as 38.15 MiB (40,000,000 / 1,048,576 is about
  // 38.147), so the flag is what separates the last two lines. The first case shows that the
  // balance may go negative.
  const Case cases[] = {
      {-5, log::Level::kWarn,
       "[gateway_client] OUT OF BANDWIDTH. remaining: -5.00 B. in 'upgrade mode': false"},
      {39'999'999, log::Level::kTrace,
       "[gateway_client] remaining bandwidth: 38.15 MiB. in 'upgrade mode': false"},
      {40'000'000, log::Level::kTrace,
       "[gateway_client] remaining bandwidth: 38.15 MiB. in 'upgrade mode': unknown"},
  };
  auto client = listening_client();
  for (const auto& c : cases) {
    log::CapturedLines logs;
    session_->send_text(GatewayProtocol::out_of_bandwidth(50'000'000, c.available));
    ASSERT_TRUE(drive([&] { return logs.contains(c.level, c.line); })) << c.line;
    EXPECT_EQ(client.bandwidth().remaining(), c.available);
  }
}

TEST_F(ClientTest, NothingIsLostAcrossStopsAndExchanges) {
  auto client = listening_client();
  protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
  // A ping among the data frames must neither disturb the listener nor count as a packet.
  session_->send_ping();
  gateway_requests::ClientControlRequest query(gateway_requests::ClientControlRequest::SupportedProtocol{});
  // Frames keep coming while the listener is stopped and started again.
  std::size_t got = 0;
  // Five rounds of 20 frames make 100. Each exchange stops the listener and starts it again, so
  // frames may reach the channel from the listener or from the exchange itself.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i)
      push_frame(payload(1643, static_cast<std::uint8_t>(round)));
    auto r = run(client.send_websocket_message_with_non_send_response(query));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_TRUE(drive([&] {
    for (auto& b : drain(*msg_rx_))
      got += b.size();
    return got == 100;
  })) << got;
  // A second look after a pause catches duplicates: a frame delivered twice would take the total
  // above 100.
  spin(50ms);
  for (auto& b : drain(*msg_rx_))
    got += b.size();
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
}

TEST_F(ClientTest, TicketReplayEndsTheListener) {
  auto client = listening_client();
  session_->send_text(GatewayProtocol::ticket_replay());
  spin(100ms);
  auto r = run(client.recover_socket_connection());
  ASSERT_FALSE(r.has_value());
  // Unlike the plain error text, a ticket replay arrives as a typed error, so callers can
  // recognise it without comparing messages.
  EXPECT_EQ(r.error().kind, K::TypedGatewayError);
  EXPECT_TRUE(r.error().is_ticket_replay());
}

TEST_F(ClientTest, RecoveryByState) {
  auto client = make_client();
  // Recovery fails on a client that never connected, and is a successful no-op on a socket that is
  // already whole.
  EXPECT_EQ(run(client.recover_socket_connection()).error().kind, K::ConnectionInInvalidState);
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  EXPECT_TRUE(run(client.recover_socket_connection()).has_value());
  EXPECT_TRUE(client.connection().is_available());

  // A closed connection ends the listener; recovery then reports it.
  auto closed = listening_client();
  // session_ now belongs to the second client, so this closes that link and leaves the first one
  // alone.
  session_->close();
  spin(100ms);
  auto r = run(closed.recover_socket_connection());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::ConnectionAbruptlyClosed);
  // The abrupt close has its own kind, which is_closed_connection does not cover; callers that
  // want both must test for both.
  EXPECT_FALSE(r.error().is_closed_connection());
  EXPECT_EQ(closed.connection().kind(), SocketState::Kind::Invalid);
}

TEST_F(ClientTest, AfterShutdownTheListenerHandsNothingBack) {
  auto client = listening_client();
  token_.cancel();
  spin(50ms);
  auto r = run(client.recover_socket_connection());
  ASSERT_FALSE(r.has_value());
  // The error kind is the same as when the gateway closes the link, so it does not tell the two
  // apart.
  EXPECT_EQ(r.error().kind, K::ConnectionAbruptlyClosed);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::Invalid);
}

TEST_F(ClientTest, ControlExchangeSkipsReceiptsOnlyInTheNonSendForm) {
  auto client = listening_client();
  // The receipt comes before the real answer. The non-send form passes over it and returns
  // SupportedProtocol; the plain form returns it as the response.
  protocol_.answer("supportedProtocol", {GatewayProtocol::send_receipt(77),
                                         GatewayProtocol::supported_protocol(6)});
  protocol_.frames_before_answer({GatewayProtocol::encrypted_frame(fixed_key(), payload(1643, 1)),
                                  GatewayProtocol::encrypted_frame(fixed_key(), payload(1643, 2))});
  gateway_requests::ClientControlRequest query(gateway_requests::ClientControlRequest::SupportedProtocol{});

  auto r = run(client.send_websocket_message_with_non_send_response(query));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind(), ServerResponse::Kind::SupportedProtocol);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated)
      << "the stopped listener runs again";
  // Frames that came during the wait went one per batch, in order.
  auto batches = drain(*msg_rx_);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], PacketBatch{payload(1643, 1)});
  EXPECT_EQ(batches[1], PacketBatch{payload(1643, 2)});

  // Cleared so that the second exchange has text replies alone to deal with.
  protocol_.frames_before_answer({});
  auto first = run(client.send_websocket_message_with_response(query));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind(), ServerResponse::Kind::Send);
}

TEST_F(ClientTest, ControlExchangeOnAvailableSocketsAndBadAnswers) {
  auto client = make_client();
  gateway_requests::ClientControlRequest query(gateway_requests::ClientControlRequest::SupportedProtocol{});
  // Before connecting, sending and reading fail with different kinds: ConnectionNotEstablished for
  // the exchange and ConnectionInInvalidState for the bare read.
  EXPECT_EQ(run(client.send_websocket_message_with_response(query)).error().kind,
            K::ConnectionNotEstablished);
  EXPECT_EQ(run(client.read_control_response()).error().kind, K::ConnectionInInvalidState);
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  // Well-formed JSON with an unknown type still counts as a malformed response.
  protocol_.answer("supportedProtocol", {R"({"type":"noSuchResponse"})"});
  EXPECT_EQ(run(client.send_websocket_message_with_response(query)).error().kind,
            K::MalformedResponse);
  EXPECT_TRUE(client.connection().is_available()) << "no listener is started on an Available socket";
}

TEST_F(ClientTest, KeylessFramesAreDropped) {
  auto client = make_client(false);
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
  // 7 and 21 are both acknowledgement lengths, so the empty channels below come from the missing
  // key and not from the size check. The answer must still get through after them.
  protocol_.frames_before_answer({GatewayProtocol::plain_frame(payload(7)), common::Bytes(21, 1)});
  gateway_requests::ClientControlRequest query(gateway_requests::ClientControlRequest::SupportedProtocol{});
  auto r = run(client.send_websocket_message_with_non_send_response(query));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(drain(*msg_rx_).empty());
  EXPECT_TRUE(drain(*ack_rx_).empty());
}

TEST_F(ClientTest, TheWaitEndsAfterItsLimitWhileFramesKeepComing) {
  auto client = listening_client();
  gateway_requests::ClientControlRequest query(gateway_requests::ClientControlRequest::SupportedProtocol{});
  // start does not wait for the result: r->has_value() tells whether the call has finished, and
  // r->value() is then its outcome.
  auto r = start(client.send_websocket_message_with_non_send_response(query));
  ASSERT_TRUE(drive([&] { return !gw_.received().empty(); }));
  // Ten steps of 29 s make 290 s, still under the 300 s limit, and the last 10 s reach it. If
  // arriving frames or receipts restarted the limit, about 39 s at most would have passed and the
  // wait would go on.
  for (int i = 0; i < 10; ++i) {
    push_frame(payload(1643));
    session_->send_text(GatewayProtocol::send_receipt(i));
    // Lets the client handle the frame and the receipt before the clock jumps.
    spin(10ms);
    advance(29s);
  }
  EXPECT_FALSE(r->has_value());
  advance(10s);
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  EXPECT_EQ(r->value().error().kind, K::Timeout);
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated);
}

TEST_F(ClientTest, ShutdownEndsTheWait) {
  auto client = make_client();
  ASSERT_TRUE(run(client.establish_connection()).has_value());
  auto r = start(client.read_control_response());
  // Lets the read begin waiting, so that the cancellation interrupts a wait in progress.
  spin(20ms);
  token_.cancel();
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  EXPECT_EQ(r->value().error().kind, K::ConnectionClosedGatewayShutdown);
}

TEST_F(ClientTest, AFailedWriteRestartsTheStoppedListener) {
  // Set before connecting; the upgrade still succeeds, and it is the large write later that
  // stalls.
  gw_.set_fault(test::gateway::Fault::kStopReading);
  auto client = listening_client();
  // Far more than the socket buffers hold.
  gateway_requests::ClientControlRequest big(
      gateway_requests::ClientControlRequest::UpgradeModeJWT{std::string(32 << 20, 'x')});
  auto r = start(client.send_websocket_message_with_response(std::move(big)));
  spin(300ms);
  EXPECT_FALSE(r->has_value()) << "the write waits for a reader";
  // Exactly the default write limit. The real 300 ms above did not move the test clock, so nothing
  // had expired until now.
  advance(30s);
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  ASSERT_FALSE(r->value().has_value());
  const auto& e = r->value().error();
  // The outer kind is the general network error; the timeout shows in the nested ws error, and it
  // does not count as a closed connection.
  EXPECT_EQ(e.kind, K::NetworkError);
  ASSERT_TRUE(e.ws);
  EXPECT_EQ(e.ws->kind, WsError::Kind::kTimeout);
  EXPECT_FALSE(e.is_closed_connection());
  EXPECT_EQ(client.connection().kind(), SocketState::Kind::PartiallyDelegated)
      << "pushed packets keep being read";
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
