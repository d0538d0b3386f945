// The registration handshake against the loopback gateway's own reading of
// the protocol, script by script.
#include "mixnet/gateway_requests/registration/handshake.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "crypto/aes.h"
#include "crypto/rng.h"
#include "mixnet/gateway_client/connection.h"
#include "mixnet/gateway_client/handshake_socket.h"
#include "mixnet/gateway_client/test_support.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"

namespace tolvenmark::mixnet::gateway_client {
namespace {

using namespace std::chrono_literals;
using gateway_requests::registration::client_handshake;
using gateway_requests::registration::HandshakeResult;
using test::gateway::GatewayDouble;
using test::gateway::GatewayProtocol;
using test::gateway::HandshakeOptions;
using test::gateway::HandshakeScript;
using HK = HandshakeError::Kind;
namespace log = common::log;

using testing::seed;

// Changes the script alone; version and completion keep the defaults of HandshakeOptions.
HandshakeOptions scripted(HandshakeScript s) {
  HandshakeOptions o;
  o.script = s;
  return o;
}

// Holds both ends of the handshake: the gateway's protocol state and the client's identity. A test
// picks a script, opens a stream, runs client_handshake over it and then compares the client's
// result with the gateway's records.
class HandshakeTest : public testing::LoopTest {
 protected:
  // Fixed and different seeds give both sides identities that are stable from run to run.
  HandshakeTest()
      : protocol_(seed(7)),
        identity_(packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(seed(9)), 0)) {
    protocol_.attach(gw_);
  }

  // Throws on failure because the ASSERT macros work only in functions that return void; the
  // exception still fails the test.
  WsStream open() {
    ConnectSettings s;
    s.clock = &clock_;
    auto r = run(connect_async_inner(gw_.ws_url(), nullptr, true, s));
    if (!r)
      throw std::runtime_error(r.error().message());
    return std::move(r->stream);
  }

  // The client has to know the gateway's identity before it starts, so the key is read from the
  // protocol object and not from the wire.
  packets::ed25519::PublicKey gateway_key() const {
    return *packets::ed25519::PublicKey::from_bytes(protocol_.identity_public_key());
  }

  // The loop wants a result with a default value.
  using Outcome = std::expected<std::shared_ptr<HandshakeResult>, HandshakeError>;

  // Takes the stream by reference, so the caller must keep it alive until the coroutine ends.
  asio::awaitable<Outcome> handshake(WsStream& stream,
                                     std::uint8_t proposal = 6,
                                     task::ShutdownToken token = {}) {
    // The 30s given here is longer than the five seconds client_handshake waits for an answer, so
    // it plays no part in the timeout test.
    StreamHandshakeSocket socket(stream, clock_, 30s);
    auto r = co_await client_handshake(crypto::os_rng(), socket, identity_, gateway_key(),
                                       proposal, std::move(token), clock_);
    if (!r)
      co_return std::unexpected(r.error());
    co_return std::make_shared<HandshakeResult>(std::move(*r));
  }

  Outcome run_script(HandshakeOptions options) {
    // The script has to be in place before the connection exists, so that the gateway follows it
    // from the first message on.
    protocol_.set_handshake(std::move(options));
    auto stream = open();
    return run(handshake(stream));
  }

  // The client's key and the gateway's are one key.
  bool same_key(const gateway_requests::SharedSymmetricKey& key) {
    // The gateway has no key until its side of the handshake is complete, which counts as a
    // mismatch here.
    auto theirs = protocol_.shared_key();
    if (!theirs)
      return false;
    gateway_requests::Nonce nonce{};
    const common::Bytes text = {1, 2, 3, 4};
    // Sealing with the client's key and opening with the gateway's compares them without reading
    // the client's raw key: AES-GCM-SIV is authenticated, so opening under a different key fails.
    auto sealed = key.encrypt(text, nonce);
    auto opened = crypto::aes256_gcm_siv::open(*theirs, nonce, *sealed);
    return opened && *opened == text;
  }

  // The gateway's thread calls the protocol: it stops first.
  GatewayProtocol protocol_;
  // Has to stay declared after protocol_, since members are destroyed in reverse order.
  GatewayDouble gw_;
  packets::ed25519::KeyPair identity_;
  log::CapturedLines logs_;
};

TEST_F(HandshakeTest, AgreesOneKeyAndProvesBothIdentities) {
  auto r = run_script({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->protocol_version, 6);
  EXPECT_TRUE(same_key((*r)->key));
  auto records = protocol_.handshakes();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].client_signature_valid);
  EXPECT_EQ(records[0].client_identity, identity_.public_key().to_bytes());
  // The version is sent twice, in the opening message and again with the key material. Here the
  // gateway agrees to the proposed 6, so both are the same.
  EXPECT_EQ(records[0].initialisation_version, 6);
  EXPECT_EQ(records[0].material_version, 6);
  EXPECT_TRUE(records[0].errors_received.empty());
}

TEST_F(HandshakeTest, GatewayVersions) {
  struct Case {
    std::optional<int> version;
    std::optional<std::uint8_t> result;  // none: UnsupportedProtocol
    bool downgrade_warning;
  };
  // Below 4 the proposal stays: a lower version could be written by anyone on the path.
  const Case cases[] = {
      {std::nullopt, 6, true}, {0, 6, true}, {3, 6, true}, {4, 4, false},
      {5, 5, false},           {6, 6, false}, {7, std::nullopt, false}, {9, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged for an earlier version cannot satisfy or spoil
    // a later check.
    log::CapturedLines logs;
    HandshakeOptions o;
    o.version = c.version;
    auto r = run_script(o);
    const std::string name = c.version ? std::to_string(*c.version) : "absent";
    // Records pile up over the loop, as the protocol object is shared by all cases; the last one
    // belongs to this run.
    const auto rec = protocol_.handshakes().back();
    if (!c.result) {
      ASSERT_FALSE(r.has_value()) << name;
      // Only 7 and 9 get this far, so the version is present and fits in eight bits.
      EXPECT_EQ(r.error(), HandshakeError::unsupported(static_cast<std::uint8_t>(*c.version)));
      const std::string text = r.error().message();
      EXPECT_NE(text.find("it wants to use v" + name + " whilst we only understand up to v6"),
                std::string::npos)
          << text;
      EXPECT_EQ(rec.material_version, -1) << "nothing derived or sent after the version check";
      // The client's error report is taken in on the gateway's thread and may arrive after the
      // client has returned, so it is waited for.
      EXPECT_TRUE(gw_.wait_for([&](auto&) {
        auto e = protocol_.handshakes().back().errors_received;
        return !e.empty() && e[0] == text;
      })) << name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
    EXPECT_EQ((*r)->protocol_version, *c.result) << name;
    EXPECT_EQ(rec.material_version, *c.result) << name;
    EXPECT_TRUE(same_key((*r)->key)) << name;
    // An absent version is logged as 0, so the first two cases expect the same text.
    const std::string warning =
        "[gateway_requests] the gateway announced protocol version " +
        std::to_string(c.version.value_or(0)) + " in the handshake, below the minimum 4; keeping v6";
    // Compares for equality, so the warning must also be missing where the version is acceptable.
    EXPECT_EQ(logs.contains(log::Level::kWarn, warning), c.downgrade_warning) << name;
    // The info line belongs to versions 4 and 5 only. A version kept at 6 was either agreed or
    // already covered by the warning.
    const bool adopted = *c.result != 6;
    EXPECT_EQ(logs.contains(log::Level::kInfo,
                            "[gateway_requests] the gateway insists on protocol version different "
                            "from the one we suggested. it wants " +
                                name + " whilst we wanted 6, however, we can support it"),
              adopted)
        << name;
  }
}

TEST_F(HandshakeTest, FaultScriptsFailWithTheirErrorAndReportIt) {
  struct Case {
    const char* name;
    HandshakeOptions options;
    HandshakeError expected;
  };
  // The defaults describe a handshake that succeeds: version 6 and the completion byte 1. A row
  // then departs from them only in what it tests.
  auto with = [](HandshakeScript s, std::optional<int> version = 6, common::Bytes done = {1}) {
    HandshakeOptions o;
    o.script = s;
    o.version = version;
    o.completion = std::move(done);
    return o;
  };
  // Of the gateway's answers, 96 and 100 bytes are malformed whatever version they carry, while
  // 124 bytes pass the length check and reach the version check. The completion has to be exactly
  // one byte: 1 succeeds, another value such as 0 or 2 is a handshake failure, and an empty or two
  // byte completion is malformed.
  const Case cases[] = {
      {"remote error", with(HandshakeScript::kRemoteError),
       HandshakeError::remote("gateway refuses you")},
      {"96 bytes", with(HandshakeScript::kWrongLength96), HandshakeError::of(HK::MalformedResponse)},
      // The length check comes before the version check.
      {"100 bytes v9", with(HandshakeScript::kWrongLength100),
       HandshakeError::of(HK::MalformedResponse)},
      {"124 bytes v9", with(HandshakeScript::kNormal, 9), HandshakeError::unsupported(9)},
      {"signature over the client's order", with(HandshakeScript::kBadSignature),
       HandshakeError::of(HK::InvalidSignature)},
      {"completion [0]", with(HandshakeScript::kNormal, 6, {0}),
       HandshakeError::of(HK::HandshakeFailure)},
      {"completion [2]", with(HandshakeScript::kNormal, 6, {2}),
       HandshakeError::of(HK::HandshakeFailure)},
      {"completion []", with(HandshakeScript::kNormal, 6, {}),
       HandshakeError::of(HK::MalformedResponse)},
      {"completion [1,1]", with(HandshakeScript::kNormal, 6, {1, 1}),
       HandshakeError::of(HK::MalformedResponse)},
  };
  for (const auto& c : cases) {
    auto r = run_script(c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected.kind) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), c.expected.message()) << c.name;
    // The client sends its error text back in each of these cases, even when the failure began as
    // an error from the gateway.
    EXPECT_TRUE(gw_.wait_for([&](auto&) {
      auto e = protocol_.handshakes().back().errors_received;
      return !e.empty() && e[0] == c.expected.message();
    })) << c.name << ": the gateway heard no error report";
  }
}

TEST_F(HandshakeTest, UndecryptableSignatureIsAKeyUsageFailure) {
  auto r = run_script(scripted(HandshakeScript::kCorruptCiphertext));
  ASSERT_FALSE(r.has_value());
  // The signature arrives encrypted, so a damaged ciphertext fails at decryption, before there is
  // a signature to judge. That keeps it apart from InvalidSignature.
  EXPECT_EQ(r.error().kind, HK::KeyUsageFailure) << r.error().debug();
}

// A stray frame costs an error line in the log but not the handshake, which still has to end in
// success. Both sorts are covered: a frame that is not text, and text that is not a handshake
// message.
TEST_F(HandshakeTest, StrayFramesAreLoggedAndSkipped) {
  auto r = run_script(scripted(HandshakeScript::kInterleaved));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(logs_.contains(
      log::Level::kError,
      "[zel_gateway_requests::registration::handshake::state] Received non-text message during "
      "registration handshake"));
  EXPECT_TRUE(logs_.contains(
      log::Level::kError,
      "[zel_gateway_requests::registration::handshake::state] Received a non-handshake message "
      "during the registration handshake! It's getting dropped. The received content was: 'this "
      "is not a handshake message'"));
}

TEST_F(HandshakeTest, FiveSecondsWithoutAnswerTimesOut) {
  protocol_.set_handshake(scripted(HandshakeScript::kSilent));
  auto stream = open();
  auto r = start(handshake(stream));
  // The gateway's record shows that the client's first message has arrived; the spin after it lets
  // the client begin waiting for the answer before the clock moves.
  ASSERT_TRUE(drive([&] { return protocol_.handshakes().size() == 1; }));
  spin(20ms);
  // The handshake must still be pending at 4.999999999s and must end with the last nanosecond.
  advance(5s - 1ns);
  spin(20ms);
  EXPECT_FALSE(r->has_value());
  advance(1ns);
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  EXPECT_EQ(r->value().error().kind, HK::Timeout);
}

TEST_F(HandshakeTest, ShutdownWinsOverAReadyFrame) {
  protocol_.set_handshake(scripted(HandshakeScript::kSilent));
  auto stream = open();
  auto session = gw_.latest_session();
  ASSERT_TRUE(session);
  // Sent before the handshake starts and awaited below until it is buffered, so the frame and the
  // cancelled token are both ready when the client first looks.
  session->send_text("a frame that is ready");
  ASSERT_TRUE(drive([&] { return stream.reader().buffered() > 0; }));
  task::ShutdownToken token;
  token.cancel();
  auto r = run(handshake(stream, 6, token));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HK::ReceivedShutdown);
  // Shutdown is noticed without reading, so the frame is not lost.
  EXPECT_EQ(stream.reader().buffered(), 1u) << "the frame stays for whoever reads next";
}

TEST_F(HandshakeTest, ClosedStreamStaysClosedStream) {
  gw_.set_fault(test::gateway::Fault::kResetAfterUpgrade);
  auto stream = open();
  // Gives the reset time to reach the client, so the handshake starts on a stream that is already
  // dead.
  spin(50ms);
  auto r = run(handshake(stream));
  ASSERT_FALSE(r.has_value());
  // The loss of the connection keeps its own kind and is not reported as a timeout or a malformed
  // answer.
  EXPECT_EQ(r.error().kind, HK::ClosedStream) << r.error().debug();
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
