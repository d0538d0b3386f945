// Every error text of the client core's sending side, payloads formatted in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mixnet/client_core/error.h"
#include "mixnet/client_core/key_manager.h"
#include "mixnet/client_core/reply_controller_requests.h"

namespace tolvenmark::mixnet::client_core {
namespace {

using K = ClientCoreError::Kind;

// One row of the table: an error built by its own factory, and the exact text it must give.
// Spacing and punctuation count as much as the words.
struct Case {
  ClientCoreError error;
  std::string text;
};

// Wraps a plain text as the inner error of a kind. The kind's message puts its own words in front
// and ends with this text.
BoxedError boxed(std::string text) {
  return BoxedError{std::move(text)};
}

// Shares no base class with the library's errors; having message() is enough for it to be erased
// into a gateway error or passed as a websocket error.
struct OwnError {
  std::string message() const { return "custom transceiver broke"; }
};

// Builds the table afresh on each call. The rows follow the order of the kinds' numbers, so the
// row for ZelApiQueryFailure is the fourteenth and its value is 14. A vector made from a braced
// list copies its elements, so ClientCoreError must stay copyable.
std::vector<Case> client_core_cases() {
  // Used by three rows, for the bare recovery error, an invalid gateway id and a malformed gateway
  // identity. The inner text is the same in each and only the words before it tell them apart.
  packets::Ed25519RecoveryError ed{packets::Ed25519RecoveryError::Kind::BytesLengthError};
  // Its text goes on a line of its own, after a newline and a tab, in the row for an insufficient
  // topology.
  packets::ZelTopologyError no_node{packets::ZelTopologyError::Kind::NonExistentNode, "GwKey"};
  // Some payloads test the formatting itself. The node id 4000000001 is above the largest signed
  // 32-bit value and would print as -294967295 if it were narrowed. The key with a quote, a
  // backslash and a newline must come out quoted, each of the three as a two-character escape:
  // eight characters in, thirteen out. The permission text after "I/O error: " comes from the
  // standard library's error category, not from this project.
  return {
      {ClientCoreError::state_migration_failure("v1 store"),
       "could not perform the state migration: v1 store"},
      {ClientCoreError::io_error(std::make_error_code(std::errc::permission_denied)),
       "I/O error: Permission denied"},
      {ClientCoreError::gateway_client_error("GwKey", boxed("Client is not authenticated")),
       "gateway client error (GwKey): Client is not authenticated"},
      {ClientCoreError::erased_gateway_client_error(ErasedGatewayError(OwnError{})),
       "custom gateway client error: custom transceiver broke"},
      {ClientCoreError::ed25519_recovery_error(ed), "ed25519 error: could not convert slice to array"},
      {ClientCoreError::validator_client_error(boxed("zel api down")),
       "validator client error: zel api down"},
      {ClientCoreError::no_gateway_with_id("GwKey"), "no gateway with id: GwKey"},
      {ClientCoreError::invalid_url("ht!tp"), "Invalid URL: ht!tp"},
      {ClientCoreError::no_advertised_ip_addresses("node 7"),
       "node doesn't advertise ip addresses : node 7"},
      {ClientCoreError::resolution_failed(directory_api::dns::ResolveError::timeout()),
       "resolution failed: high level lookup timed out"},
      {ClientCoreError::of(K::NoGatewaysOnNetwork), "no gateways on network"},
      {ClientCoreError::of(K::NoNewGateways),
       "there are no more new gateways on the network - it seems this client has already "
       "registered with all nodes it could have"},
      {ClientCoreError::of(K::EmptyZelApiList), "list of zel apis is empty"},
      // A key-rotation answer that cannot be used travels as this kind.
      {ClientCoreError::from(directory_api::HttpClientError::internal_response_inconsistency(
           "https://api.example/v1/epoch/key-rotation-info", "epoch duration is zero")),
       "failed to resolve a query to zel API: failed to resolve request to "
       "https://api.example/v1/epoch/key-rotation-info due to data inconsistency: epoch "
       "duration is zero"},
      {ClientCoreError::insufficient_network_topology(no_node),
       "the current network topology seem to be insufficient to route any packets "
       "through:\n\tno node with identity GwKey is known"},
      {ClientCoreError::surb_storage_error(boxed("disk full")),
       "experienced a failure with our reply surb persistent storage: disk full"},
      {ClientCoreError::key_store_error(boxed("locked")),
       "experienced a failure with our cryptographic keys persistent storage: locked"},
      {ClientCoreError::gateways_details_store_error(boxed("gone")),
       "experienced a failure with our gateways details storage: gone"},
      {ClientCoreError::credential_store_error(boxed("gone")),
       "experienced a failure with our credentials storage: gone"},
      {ClientCoreError::of(K::InvalidTicketType), "the provided ticket type is invalid"},
      {ClientCoreError::invalid_gateway_id(ed),
       "the gateway id is invalid - could not convert slice to array"},
      {ClientCoreError::malformed_node(boxed("no sphinx key")),
       "the node is malformed: no sphinx key"},
      {ClientCoreError::from_websocket_error(OwnError{}),
       "failed to establish connection to gateway: custom transceiver broke"},
      {ClientCoreError::of(K::GatewayConnectionAbruptlyClosed),
       "gateway connection was abruptly closed"},
      {ClientCoreError::of(K::GatewayConnectionTimeout),
       "timed out while trying to establish gateway connection"},
      {ClientCoreError::of(K::MixMessageForwardingFailure),
       "failed to forward mix messages to gateway"},
      {ClientCoreError::no_gateway_measurements("GwKey"),
       "no ping measurements for the gateway (GwKey) performed"},
      {ClientCoreError::of(K::ReceiverRegistrationFailure),
       "failed to register receiver for reconstructed mixnet messages"},
      {ClientCoreError::of(K::UnexpectedExit), "unexpected exit"},
      {ClientCoreError::forbidden_gateway_key_overwrite("Gw\"Key\\\n"),
       "this operation would have resulted in the gateway \"Gw\\\"Key\\\\\\n\" key being "
       "overwritten without permission"},
      {ClientCoreError::of(K::ForbiddenKeyOverwrite),
       "this operation would have resulted in clients keys being overwritten without "
       "permission"},
      {ClientCoreError::of(K::NoActiveGatewaySet),
       "the client doesn't have any gateway set as active"},
      {ClientCoreError::unavailable_gateway_details("GwKey"),
       "gateway details for gateway \"GwKey\" are unavailable"},
      {ClientCoreError::of(K::UnavailableSharedKey),
       "gateway shared key is unavailable whilst we have full node information"},
      {ClientCoreError::of(K::UnexpectedGatewayDetails),
       "attempted to obtain fresh gateway details whilst already knowing about one"},
      {ClientCoreError::mismatched_gateway_details("GwKey"),
       "the provided gateway details (for gateway GwKey) do not correspond to the shared keys"},
      {ClientCoreError::config_upgrade_from_failure("1.1"),
       "unable to upgrade config file from `1.1`"},
      {ClientCoreError::config_upgrade_to_failure("1.2"), "unable to upgrade config file to `1.2`"},
      {ClientCoreError::config_upgrade_failure("bad"), "failed to upgrade config file: bad"},
      {ClientCoreError::of(K::MismatchedStoredGatewayDetails),
       "the provided gateway details don't much the stored data"},
      {ClientCoreError::of(K::CustomGatewaySelectionExpected),
       "custom selection of gateway was expected"},
      {ClientCoreError::of(K::UnexpectedCustomGatewaySelection),
       "custom selection of gateway was unexpected"},
      {ClientCoreError::of(K::UnexpectedPersistedCustomGatewayDetails),
       "the persisted gateway details were set for a custom setup"},
      {ClientCoreError::of(K::InitialisedInAnotherSession),
       "this client has performed gateway initialisation in another session"},
      {ClientCoreError::of(K::NoWssGateways),
       "there are no gateways supporting the wss protocol available"},
      {ClientCoreError::unsupported_wss_protocol("GwKey"),
       "the specified gateway 'GwKey' does not support the wss protocol"},
      {ClientCoreError::unsupported_entry(4'000'000'001u, "mix-7"),
       "node 4000000001 (mix-7) does not support mixnet entry mode"},
      {ClientCoreError::custom_topology_load_failure("/tmp/t.json", boxed("not found")),
       "failed to load custom topology using path '/tmp/t.json'. detailed message: not found"},
      {ClientCoreError::config_save_failure("native", "alice", "/tmp/c.toml", boxed("read-only")),
       "failed to save config file for client-native id alice using path '/tmp/c.toml'. detailed "
       "message: read-only"},
      {ClientCoreError::malformed_gateway_identity("xyz", ed),
       "the provided gateway identity xyz is malformed: could not convert slice to array"},
      {ClientCoreError::malformed_listening_address(
           "GwKey", "ws//x", directory_api::UrlParseError{"ws//x", "relative URL without a base"}),
       "the listening address of gateway GwKey (ws//x) is malformed: relative URL without a base"},
      {ClientCoreError::already_initialised("alice"),
       "this client (id: 'alice') has already been initialised before. If you want to add "
       "additional gateway, use `add-gateway` command"},
      {ClientCoreError::already_registered("GwKey"),
       "this client has already registered with gateway GwKey"},
      {ClientCoreError::unexpected_key_upgrade("GwKey"),
       "fresh registration with gateway GwKey somehow requires an additional key upgrade!"},
      {ClientCoreError::of(K::KeyDerivationFailure), "failed to derive keys from master key"},
      {ClientCoreError::of(K::RpcClientMissingUrl), "missing url for constructing RPC client"},
      {ClientCoreError::invalid_network_details(boxed("bad denom")),
       "provided zel network details were malformed: bad denom"},
      {ClientCoreError::rpc_client_creation_failure(boxed("bad url")),
       "failed to construct RPC client: bad url"},
      {ClientCoreError::of(K::GatewayLatencyUnavailable),
       "failed to select valid gateway due to incomputable latency"},
      {ClientCoreError::task_registry_access(
           task::RegistryAccessError{task::RegistryAccessError::Kind::kPoisoned, std::nullopt}),
       "Could not access task registry, the runtime registry is poisoned"},
  };
}

TEST(ClientCoreErrorTest, EveryKindHasItsText) {
  // Collects the kinds met, so that a kind listed twice counts once.
  std::set<K> seen;
  for (const Case& c : client_core_cases()) {
    // The kind's name is printed on a mismatch, since the row itself has no label.
    EXPECT_EQ(c.error.message(), c.text) << c.error.kind_name();
    seen.insert(c.error.kind);
  }
  // The table covers all 60 kinds, one row each.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ClientCoreError::kVariantCount));
  // Fails when a kind has two rows, for example 61 rows for 60 kinds. Together with the check
  // above it makes the match between rows and kinds one to one.
  EXPECT_EQ(client_core_cases().size(), seen.size());
}

// The sending side's other error texts.
TEST(ClientCoreErrorTest, OtherErrorTexts) {
  using RK = ReplyControllerSenderError::Kind;
  // Every kind is given the same unsent message, even those that concern replies or
  // retransmissions. The expected texts differ all the same, so the text follows the kind and not
  // the message carried back.
  auto reply_error = [](RK kind) {
    ReplyControllerMessage unsent{ReplyControllerMessage::AdditionalSurbs{
        packets::AnonymousSenderTag(crypto::Array<16>{}), {}, false}};
    return ReplyControllerSenderError{kind, {std::move(unsent)}}.message();
  };
  // Each pair holds the text produced and the text wanted, in that order. An erased gateway error
  // passes its inner text on unchanged; the words "custom gateway client error" seen in the main
  // table are added by ClientCoreError.
  const std::pair<std::string, std::string> cases[] = {
      {EphemeralKeysError{}.message(), "old ephemeral keys can't be loaded from storage"},
      {EphemeralKeysError{}.debug_string(), "EphemeralKeysError"},
      {reply_error(RK::RetransmissionDataSendFailure),
       "failed to send retransmission data to reply controller"},
      {reply_error(RK::ReplySendFailure), "failed to send reply to reply controller"},
      {reply_error(RK::AdditionalSurbsSendFailure),
       "failed to send additional surbs to reply controller"},
      {reply_error(RK::AdditionalSurbsRequestSendFailure),
       "failed to send additional surbs request to reply controller"},
      {ErasedGatewayError(BoxedError{"Client is not authenticated"}).message(),
       "Client is not authenticated"},
  };
  for (const auto& [got, want] : cases)
    EXPECT_EQ(got, want);
}

// Fixes the numbers at both ends and at points between, so an insertion or a reordering shows up.
// A kind added between 15 and 23, for instance, would move GatewayConnectionFailure to 24 and
// every later check with it. The numbering starts at 1, and the last position equals the number of
// kinds.
TEST(ClientCoreErrorTest, KindsKeepTheirPositions) {
  EXPECT_EQ(static_cast<int>(K::StateMigrationFailure), 1);
  EXPECT_EQ(static_cast<int>(K::ZelApiQueryFailure), 14);
  EXPECT_EQ(static_cast<int>(K::InsufficientNetworkTopology), 15);
  EXPECT_EQ(static_cast<int>(K::GatewayConnectionFailure), 23);
  EXPECT_EQ(static_cast<int>(K::ForbiddenGatewayKeyOverwrite), 30);
  EXPECT_EQ(static_cast<int>(K::TaskRegistryAccess), 60);
}

TEST(ClientCoreErrorTest, BoxedStoreErrorsKeepTheirCause) {
  // Besides its own text this error has a member named source, which BoxedError::from carries over
  // as the cause. OwnError above has none.
  struct StoreError {
    std::string message() const { return "entry locked"; }
    std::optional<common::ErrorSource> source = common::ErrorSource("keyring refused");
  };
  // Two conversions in a row: the store error becomes a BoxedError, which then becomes the payload
  // of the key store kind. The cause has to survive both.
  ClientCoreError e = ClientCoreError::key_store_error(BoxedError::from(StoreError{}));
  // The message ends with the store's own text. The cause is left out of it and can be reached
  // only through source.
  EXPECT_EQ(e.message(),
            "experienced a failure with our cryptographic keys persistent storage: entry locked");
  // An assertion that stops the test, because the next line dereferences the cause.
  ASSERT_TRUE(e.boxed->source);
  EXPECT_EQ(e.boxed->source->text(), "keyring refused");
}

// Erasing hides the type but keeps the object. A downcast to the type stored gives a pointer to
// it, and one to a different type gives null, so a caller can probe for several types in turn.
TEST(ClientCoreErrorTest, ErasedGatewayErrorKeepsItsValue) {
  ErasedGatewayError e{OwnError{}};
  EXPECT_EQ(e.message(), "custom transceiver broke");
  EXPECT_NE(e.downcast<OwnError>(), nullptr);
  // BoxedError can be erased in the same way, but it is not what is held here, so the answer must
  // be null even though both types offer message().
  EXPECT_EQ(e.downcast<BoxedError>(), nullptr);
}

TEST(ClientCoreErrorTest, QuotedDebugEscapesLikeADebugString) {
  // The quotes belong to the result: five characters in, seven out.
  EXPECT_EQ(quoted_debug("plain"), "\"plain\"");
  // Tab and carriage return have short escapes. The control character 1 has none and is written as
  // its code point in hex within braces, without leading zeros.
  EXPECT_EQ(quoted_debug("a\tb\rc\x01"), "\"a\\tb\\rc\\u{1}\"");
  // Letters outside ASCII stay as they are. Each of these four takes two bytes in UTF-8, so an
  // escape applied byte by byte would break them up.
  EXPECT_EQ(quoted_debug("ключ"), "\"ключ\"");
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
