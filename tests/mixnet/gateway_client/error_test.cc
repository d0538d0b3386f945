/*
 * Pins the texts and classifications of GatewayClientError with tables of hand-made errors; no
 * socket or loop takes part. One test compares message() with exact strings, and two others check
 * which errors count as a closed connection or a ticket replay. The last feeds received frames and
 * errors to the cleanup functions, which pass on the messages or give back a single error. The
 * tests share no state, and io() turns a raw error code into the WsError that many rows start
 * from.
 */
#include "mixnet/gateway_client/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::gateway_client {
namespace {

using E = GatewayClientError;
using K = GatewayClientError::Kind;
namespace ws = boost::beast::websocket;

// Goes through from_code, so the tables below also depend on how that function sorts codes into
// kinds.
WsError io(boost::system::error_code ec) {
  return WsError::from_code(ec);
}

// Where an error wraps another one, the expected text is built from the inner message(), so only
// the outer wording is fixed here and a change to an inner text does not break this test.
TEST(GatewayClientErrorTest, EveryMessage) {
  HandshakeError hs = HandshakeError::unsupported(7);
  const auto replay = gateway_requests::SimpleGatewayRequestsError::ticket_replay();
  const auto request = gateway_requests::GatewayRequestsError::of(
      gateway_requests::GatewayRequestsError::Kind::UnknownRequestKind);
  const auto controller =
      bandwidth::BandwidthControllerError::of(bandwidth::BandwidthControllerError::Kind::Internal);
  // Serves both as a plain network error and as the cause of a failed connect, which differ in
  // message and in source().
  WsError refused = io(boost::asio::error::connection_refused);
  struct Case {
    E error;
    std::string message;
  };
  // The system supplies the text for this code and it varies by platform, so it is read from the
  // error and not spelled out.
  const std::string refused_text = refused.message();
  // Argument order matters in some factories: incompatible_protocol(7, 6) takes the gateway's
  // version first, yet the message names ours, 6, before the gateway's 7. An absent credential
  // version prints as None and a present one as Some(3). The remaining bandwidth is signed, so -5
  // is printed as it is.
  const Case cases[] = {
      {E::of(K::ConnectionNotEstablished), "Connection to the gateway is not established"},
      {E::gateway_error("nope"), "gateway returned an error response: nope"},
      {E::typed_gateway_error(replay), "gateway returned an error response: " + replay.message()},
      {E::request_error(request), "request error: " + request.message()},
      {E::from(refused), "There was a network error: " + refused_text},
      {E::of(K::FatalKeyUpgradeFailure),
       "failed to upgrade our shared key - the gateway sent malformed response"},
      {E::of(K::KeyAlreadyUpgraded),
       "the current key is already up to date! there's no need to upgrade it"},
      {E::of(K::KeyAlreadyInUse),
       "can't perform key upgrade as the key is already being used elsewhere"},
      {E::network_connection_failed("ws://gw.test/", refused),
       "connection failed: ws://gw.test/: " + refused_text},
      {E::no_endpoint("ws://gw.test/"), "no socket address for endpoint: ws://gw.test/"},
      {E::invalid_url("::"), "Invalid URL: ::"},
      {E::resolution_failed(ResolveError::static_lookup_miss()),
       "resolution failed: " + ResolveError::static_lookup_miss().message()},
      {E::of(K::NoSharedKeyAvailable), "No shared key was provided or obtained"},
      {E::bandwidth_controller(controller),
       "Bandwidth controller error: " + controller.message()},
      {E::of(K::ConnectionAbruptlyClosed), "Connection was abruptly closed"},
      {E::of(K::ConnectionClosedGatewayShutdown),
       "Connection was abruptly closed as gateway was stopped"},
      {E::of(K::MalformedResponse), "Received response was malformed"},
      {E::of(K::SerializeCredential), "Credential could not be serialized"},
      {E::outdated_credential_version(std::nullopt),
       "can not spend bandwidth credential with the gateway as it's using outdated protocol "
       "(version: None)"},
      {E::outdated_credential_version(3),
       "can not spend bandwidth credential with the gateway as it's using outdated protocol "
       "(version: Some(3))"},
      {E::of(K::NotAuthenticated), "Client is not authenticated"},
      {E::of(K::NotRegistered), "Client is not registered"},
      {E::not_enough_bandwidth(100, -5),
       "Client does not have enough bandwidth: estimated 100, remaining: -5"},
      {E::of(K::NoMoreBandwidthCredentials),
       "There are no more bandwidth credentials acquired. Please buy some more if you want to use "
       "the mixnet"},
      {E::below_cutoff("1.00 KiB", "2.00 KiB"),
       "the current available bandwidth (1.00 KiB) is below the minimum cutoff threshold off 2.00 "
       "KiB"},
      {E::unexpected_response("Send"), "received an unexpected response of type Send"},
      {E::of(K::ConnectionInInvalidState),
       "Connection is in an invalid state - please send a bug report"},
      {E::registration_failure(hs), "Failed to finish registration handshake: " + hs.message()},
      {E::of(K::AuthenticationFailure), "Authentication failure"},
      {E::of(K::AuthenticationFailureWithPreexistingSharedKey),
       "Authentication failure with preexisting shared key"},
      {E::of(K::Timeout), "Timed out"},
      {E::of(K::MixnetMsgSenderFailedToSend), "Failed to send mixnet message"},
      {E::incompatible_protocol(7, 6),
       "Attempted to negotiate connection with gateway using incompatible protocol version. Ours "
       "is 6 and the gateway reports 7"},
      {E::of(K::PacketRouterUnavailable),
       "The packet router hasn't been set - are you sure you started up the client correctly?"},
      {E::of(K::ShutdownInProgress),
       "this operation couldn't be completed as the program is in the process of shutting down"},
      {E::of(K::UnexpectedUpgradeModeState), "the system is an unexpected upgrade mode state"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
  // debug() has two shapes: named fields in braces for this kind, bare values in parentheses for
  // the next.
  EXPECT_EQ(E::incompatible_protocol(7, 6).debug(), "IncompatibleProtocol { gateway: 7, current: 6 }");
  EXPECT_EQ(E::not_enough_bandwidth(1, 2).debug(), "NotEnoughBandwidth(1, 2)");
  // Only the failed connect exposes its cause through source(). The other two have the inner text
  // in their message but report no source, so code that walks the chain of causes will not find
  // one.
  EXPECT_TRUE(E::network_connection_failed("u", refused).source());
  EXPECT_FALSE(E::from(refused).source());
  EXPECT_FALSE(E::registration_failure(hs).source());
}

TEST(GatewayClientErrorTest, ClosedConnections) {
  struct Case {
    const char* name;
    E error;
    bool closed;
  };
  namespace errc = boost::system::errc;
  // The peer has to be gone for a row to be true: a WebSocket close, or a reset, abort or broken
  // pipe. A bare eof or a truncated TLS stream does not count, nor does a timeout. The generic
  // broken pipe has its own row because error codes compare by category as well as value, so it is
  // unequal to the asio code. The last three rows show that the outer kind decides: a close inside
  // a failed connect is false, and so is ConnectionAbruptlyClosed despite its name.
  const Case cases[] = {
      {"normal close", E::from(io(ws::error::closed)), true},
      {"already closed", E::from(WsError::of(WsError::Kind::kAlreadyClosed, "")), true},
      {"reset", E::from(io(boost::asio::error::connection_reset)), true},
      {"aborted", E::from(io(boost::asio::error::connection_aborted)), true},
      {"broken pipe", E::from(io(boost::asio::error::broken_pipe)), true},
      {"generic broken pipe", E::from(io(errc::make_error_code(errc::broken_pipe))), true},
      {"refused", E::from(io(boost::asio::error::connection_refused)), false},
      {"timed out", E::from(io(boost::asio::error::timed_out)), false},
      {"our write limit", E::from(WsError::timed_out("write")), false},
      {"no closing handshake", E::from(io(boost::asio::error::eof)), false},
      {"TLS truncated", E::from(io(boost::asio::ssl::error::stream_truncated)), false},
      {"protocol error", E::from(io(ws::error::bad_opcode)), false},
      {"connect failed with a close",
       E::network_connection_failed("u", io(ws::error::closed)), false},
      {"abruptly closed", E::of(K::ConnectionAbruptlyClosed), false},
      {"gateway shutdown", E::of(K::ConnectionClosedGatewayShutdown), false},
  };
  // The row's name is printed on failure, since the compared values are bare booleans.
  for (const auto& c : cases)
    EXPECT_EQ(c.error.is_closed_connection(), c.closed) << c.name;
}

// Being a typed gateway error is not enough, as the out_of_bandwidth case shows; the typed value
// has to be the replay itself.
TEST(GatewayClientErrorTest, TicketReplay) {
  using gateway_requests::SimpleGatewayRequestsError;
  EXPECT_TRUE(E::typed_gateway_error(SimpleGatewayRequestsError::ticket_replay()).is_ticket_replay());
  EXPECT_FALSE(E::typed_gateway_error(SimpleGatewayRequestsError::out_of_bandwidth(10, 5))
                   .is_ticket_replay());
  // The untyped error carries only text, and that text is not searched, even when it spells the
  // name of the condition.
  EXPECT_FALSE(E::gateway_error("ticket_replay").is_ticket_replay());
}

TEST(GatewayClientErrorTest, CleanupTakesTheFirstError) {
  // An empty batch is a success with no messages, not an error.
  EXPECT_TRUE(cleanup_socket_messages({})->empty());
  // The batch is "a", reset, "b", eof. The result has to be the reset: the later eof does not
  // replace it, and "a" is not returned even though it came before the failure.
  std::vector<std::expected<WsMessage, WsError>> batch;
  batch.push_back(WsMessage::text_message("a"));
  batch.push_back(std::unexpected(io(boost::asio::error::connection_reset)));
  batch.push_back(WsMessage::text_message("b"));
  batch.push_back(std::unexpected(io(boost::asio::error::eof)));
  auto r = cleanup_socket_messages(std::move(batch));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkError);
  EXPECT_EQ(r.error().ws->code, boost::asio::error::connection_reset);
  // No message at all is an error too, and of a kind that is_closed_connection() does not accept.
  EXPECT_EQ(cleanup_socket_message(std::nullopt).error().kind, K::ConnectionAbruptlyClosed);
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
