// Every error text of the controller, the chain and signer clients and the store.
#include <gtest/gtest.h>

#include <boost/url/error.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "mixnet/bandwidth/chain_errors.h"
#include "mixnet/bandwidth/error.h"
#include "mixnet/credential_storage/error.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using credential_storage::StorageError;
using BK = BandwidthControllerError::Kind;
using OK = OrudError::Kind;

// Stands in for a fetcher's failure in the row that wraps it with fetcher_error(). Its message and
// debug texts differ, so a wrapper that took the debug form would give "failed - TestFetcherError"
// and miss the expected text.
class TestFetcherError final : public FetcherError {
 public:
  // Forms the tail of the expected controller text: "a credential/global-data fetcher failed - "
  // followed by this string unchanged.
  std::string message() const override { return "signer down"; }
  std::string debug() const override { return "TestFetcherError"; }
  // The kind has no part in the controller's message, and the tests here do not compare it.
  FetcherErrorKind kind() const override { return FetcherErrorKind::kUpstream; }
};

// Both members own their text, so a row can take it from an error built as a temporary inside the
// table. The error is gone by the time the loop compares the strings.
struct Case {
  // Holds the text the error produced: message() in EveryMessage, debug() in DebugForms.
  std::string message;
  std::string expected;
};

// Builds an ABCI failure without a pretty log. The missing log shows up as "pretty_log: None" in
// the debug form but leaves no trace in the message, so most tests can use this short form.
OrudError abci(std::uint32_t code, std::string log) {
  return OrudError::abci_error(code, std::move(log), std::nullopt);
}

// Pins the exact wording of the errors, grouped by the layer that raises them. A wrapping error is
// expected to be its own prefix plus the whole message of the error below. For example,
// MalformedGasPrice gives "The provided gas price is malformed" alone and "Orud error: The
// provided gas price is malformed" through the controller. Changing a lower text therefore breaks
// the rows of its wrappers too.
TEST(ErrorTexts, EveryMessage) {
  // The row using this value appends json.message() to a fixed prefix instead of spelling the text
  // out. It thus checks how OrudError wraps a JSON error and leaves the wording of JsonError
  // itself free to change.
  auto json = common::JsonError{.kind = common::JsonError::Kind::kCustom, .text = "bad"};
  // Used at two depths. Inside OrudError::wallet_error the expected text is the wallet error's
  // own, with nothing added. Inside AccountDerivationFailure the prefix "failed to derive signing
  // accounts: " comes first.
  DirectSecp256k1HdWalletError bip39{.kind = DirectSecp256k1HdWalletError::Kind::Bip39Error,
                                     .library = {"invalid checksum"}};
  // Wrapped in a wallet SigningFailure further down. The expected text is the signer's sentence
  // with no wallet prefix, the same sentence the Amino row gets from a bare SigningError, with
  // only the type name changed.
  SigningError direct{.kind = SigningError::Kind::UnsupportedSigningType,
                      .typ = SignerType::Direct};
  // The rows also fix how values are formatted. A timeout of 90500 ms reads "90 seconds", so the
  // half second is dropped and not rounded up. A height of 5 prints as Some(5) and an unset one as
  // None. A negative epoch keeps its sign, as in "epoch -4". For the bech32 prefix, text is the
  // value received and text2 the one wanted, yet the message names text2 first. Tails that come
  // from std::error_code or Boost are computed, since their wording belongs to those libraries.
  const std::vector<Case> cases = {
      // controller
      {BandwidthControllerError::from(OrudError::of(OK::MalformedGasPrice)).message(),
       "Orud error: The provided gas price is malformed"},
      {BandwidthControllerError::from(EcashApiError::of(EcashApiError::Kind::UnverifiedShare))
           .message(),
       "coconut api query failure: the provided key share hasn't been verified"},
      {BandwidthControllerError::storage_error(StorageError::of(StorageError::Kind::NoCredential))
           .message(),
       "There was a credential storage error - No unused credential in database. You need to buy "
       "at least one"},
      {BandwidthControllerError::fetcher_error(std::make_shared<TestFetcherError>()).message(),
       "a credential/global-data fetcher failed - signer down"},
      {BandwidthControllerError::missing(BK::MissingExpirationDateSignatures, 7).message(),
       "No expiration date signatures for epoch : 7"},
      {BandwidthControllerError::missing(BK::MissingCoinIndexSignatures, 8).message(),
       "No coin index signatures for epoch : 8"},
      {BandwidthControllerError::missing(BK::MissingVerificationKey, 12).message(),
       "No verification key for epoch : 12"},
      {BandwidthControllerError::of(BK::MissingCredentialFetcher).message(),
       "No credential fetcher available"},
      {BandwidthControllerError::of(BK::MalformedUpgradeModeToken).message(),
       "retrieved upgrade mode token is not a valid String"},
      {BandwidthControllerError::from(
           credentials::Error::of(credentials::Error::Kind::NotEnoughShares))
           .message(),
       "Credential error - Could not gather enough signature shares. Try again using the recovery "
       "command"},
      {BandwidthControllerError::with_text(BK::Internal, "oops").message(), "internal error: oops"},
      {BandwidthControllerError::of(BK::ChannelClosed).message(),
       "A channel we were using is closed"},
      {BandwidthControllerError::of(BK::NoThreshold).message(), "Threshold not set yet"},
      {BandwidthControllerError::with_text(BK::ExhaustedApiQueries, "coin indices").message(),
       "did not receive a valid response for aggregated data (coin indices) from ANY zel-api"},
      {BandwidthControllerError::with_text(BK::ParseTicketType, "v1-mixnet-Entry").message(),
       "failed to parse ticket type: v1-mixnet-Entry"},
      {BandwidthControllerError::of(BK::TicketbooksUnavailable).message(),
       "some required ticketbooks are unavailable and none are being fetched"},
      {BandwidthControllerError::with_text(BK::TicketbookFetchFailed, "no funds").message(),
       "a required ticketbook fetch failed : no funds"},
      // store
      {StorageError{.kind = StorageError::Kind::InternalDatabaseError, .text = "disk"}.message(),
       "Database experienced an internal error - disk"},
      {StorageError{.kind = StorageError::Kind::DatabaseInconsistency, .text = "two ids"}.message(),
       "experienced internal storage error due to database inconsistency: two ids"},
      {StorageError{.kind = StorageError::Kind::MigrationError, .text = "v3"}.message(),
       "Failed to perform database migration - v3"},
      {StorageError::of(StorageError::Kind::InconsistentData).message(),
       "Inconsistent data in database"},
      {StorageError{.kind = StorageError::Kind::NoSignatures, .epoch_id = -4}.message(),
       "No signatures for epoch -4 in the database"},
      {StorageError::of(StorageError::Kind::ConstraintUnique).message(),
       "Database unique constraint violation. Is the credential already imported?"},
      // chain client
      {OrudError::unavailable_contract_address("dkg contract").message(),
       "No contract address is available to perform the call: dkg contract"},
      {OrudError::wallet_error(bip39).message(), "There was an issue with bip39: invalid checksum"},
      {OrudError{.kind = OK::CosmosClientError, .library = {"x"}}.message(),
       "There was an issue on the chain client side: x"},
      {OrudError::cosmos_client_error_report({"bad address"}).message(),
       "There was an issue on the chain client side: bad address"},
      {OrudError::of(OK::ComswasmEventNotFound).message(), "cosmwasm event not found"},
      {OrudError::of(OK::ComswasmAttributeNotFound).message(), "cosmwasm attribute not found"},
      {OrudError::of(OK::AccountDerivationError).message(), "Failed to derive account address"},
      {OrudError{.kind = OK::SigningAccountNotFound, .address = "n1abc"}.message(),
       "Address n1abc was not found in the wallet"},
      {OrudError::of(OK::SigningFailure).message(), "Failed to sign raw transaction"},
      {OrudError{.kind = OK::InvalidTxHash, .text = "zz"}.message(), "zz is not a valid tx hash"},
      {OrudError::tendermint_error_rpc({ChainRpcError::Kind::kTransport, "refused"}).message(),
       "Tendermint RPC request failed - refused"},
      {OrudError{.kind = OK::TendermintError, .library = {"t"}}.message(),
       "tendermint library failure: t"},
      {OrudError{.kind = OK::SerializationError, .text = "s"}.message(),
       "Failed when attempting to serialize data (s)"},
      {OrudError{.kind = OK::DeserializationError, .text = "d"}.message(),
       "Failed when attempting to deserialize data (d)"},
      {OrudError::protobuf_encoding_error({ProtobufEncodeError::Kind::kInvalidField, "e"})
           .message(),
       "Failed when attempting to encode our protobuf data - e"},
      {OrudError::protobuf_decoding_error({ProtobufDecodeError::Kind::kTruncated, "d"}).message(),
       "Failed to decode our protobuf data - d"},
      {OrudError{.kind = OK::NonExistentAccountError, .address = "n1a"}.message(),
       "Account n1a does not exist on the chain"},
      {OrudError::json_error(json).message(),
       "Failed on json serialization/deserialization - " + json.message()},
      {OrudError{.kind = OK::MalformedAccountAddress, .text = "q"}.message(),
       "Account q is not a valid account address"},
      {OrudError{.kind = OK::InvalidPublicKey, .address = "n1b"}.message(),
       "Account n1b has an invalid associated public key"},
      {OrudError{.kind = OK::NoCodeInformation, .code_id = 9}.message(),
       "Queried contract (code_id: 9) did not have any code information attached"},
      {OrudError{.kind = OK::NoContractInformation, .address = "n1c"}.message(),
       "Queried contract (address: n1c) did not have any contract information attached"},
      {OrudError::of(OK::InvalidContractHistoryOperation).message(),
       "Contract contains invalid operations in its history"},
      {OrudError::of(OK::InvalidHeight).message(),
       "Block has an invalid height (either negative or larger than INT64_MAX"},
      {OrudError{.kind = OK::WasmCompressionError,
                 .io = std::make_error_code(std::errc::no_space_on_device)}
           .message(),
       "Failed to compress provided wasm code - " +
           std::make_error_code(std::errc::no_space_on_device).message()},
      {OrudError::of(OK::MalformedLogString).message(),
       "Logs returned from the validator were malformed"},
      {OrudError{
           .kind = OK::BroadcastTxErrorCheckTx, .hash = "AB", .height = 5, .code = 3, .log = "oops"}
           .message(),
       "Error when broadcasting tx AB at height Some(5). Error occurred during CheckTx phase. "
       "Code: 3; Raw log: oops"},
      {OrudError{.kind = OK::BroadcastTxErrorDeliverTx, .hash = "AB", .code = 4, .log = "l"}
           .message(),
       "Error when broadcasting tx AB at height None. Error occurred during DeliverTx phase. Code: "
       "4; Raw log: l"},
      {OrudError::of(OK::MalformedGasPrice).message(), "The provided gas price is malformed"},
      {OrudError::of(OK::GasEstimationFailure).message(),
       "Failed to estimate gas price for the transaction"},
      {abci(5, "L").message(), "Abci query failed with code 5 - L"},
      {OrudError::abci_error(5, "L", "pretty").message(), "Abci query failed with code 5 - L"},
      {OrudError{.kind = OK::UnsupportedAccountType, .text = "/x.y"}.message(),
       "Unsupported account type: /x.y"},
      {OrudError{.kind = OK::MalformedCoin, .text = "1.5x"}.message(),
       "1.5x is not a valid Cosmos Coin"},
      {OrudError::of(OK::NoBaseAccountInformationAvailable).message(),
       "This account does not have BaseAccount information available to it"},
      {OrudError{
           .kind = OK::BroadcastTimeout, .hash = "CD", .timeout = std::chrono::milliseconds(90500)}
           .message(),
       "Transaction with ID CD has been submitted but not yet found on the chain. You might want "
       "to check for it later. There was a total wait of 90 seconds"},
      {OrudError{.kind = OK::CosmwasmStandardError, .library = {"overflow"}}.message(),
       "Cosmwasm standard library error: overflow"},
      {OrudError{.kind = OK::UnexpectedBech32Prefix, .text = "got", .text2 = "want"}.message(),
       "Account had an unexpected bech32 prefix. Expected: want, got: got"},
      {OrudError{.kind = OK::UnexpectedNumberOfMsgResponses, .got = 2}.message(),
       "the transaction returned unexpected, 2, number of MsgResponse. Expected to receive a "
       "single one"},
      {OrudError{.kind = OK::MalformedResponseData, .got = 3, .expected = 8}.message(),
       "the response data has invalid size. got 3 bytes, but expected 8 bytes instead"},
      {OrudError{.kind = OK::ExtensionQueryFailure, .text = "c", .text2 = "m"}.message(),
       "one of the extension query for c failed with the following message: m"},
      // umbrella client error
      {ValidatorClientError::from(directory_api::HttpClientError::not_found("https://x/"))
           .message(),
       "zel api request failed: " +
           directory_api::HttpClientError::not_found("https://x/").message()},
      {ValidatorClientError{.kind = ValidatorClientError::Kind::TendermintErrorRpc,
                            .rpc = ChainRpcError{ChainRpcError::Kind::kResponse, "r"}}
           .message(),
       "Tendermint RPC request failure: r"},
      {ValidatorClientError{.kind = ValidatorClientError::Kind::MalformedUrlProvided,
                            .url = boost::urls::error::bad_pct_hexdig}
           .message(),
       "One of the provided URLs was malformed - " +
           boost::system::error_code(boost::urls::error::bad_pct_hexdig).message()},
      {ValidatorClientError{.kind = ValidatorClientError::Kind::OrudError,
                            .orud = std::make_shared<OrudError>(OrudError::of(OK::SigningFailure))}
           .message(),
       "orud request failed: Failed to sign raw transaction"},
      {ValidatorClientError::of(ValidatorClientError::Kind::InconsistentPagedMetadata).message(),
       "the response metadata has changed between pages"},
      {ValidatorClientError::of(ValidatorClientError::Kind::NoAPIUrlAvailable).message(),
       "No validator API url has been provided"},
      {ValidatorClientError{.kind = ValidatorClientError::Kind::AccountDerivationFailure,
                            .wallet = std::make_shared<DirectSecp256k1HdWalletError>(bip39)}
           .message(),
       "failed to derive signing accounts: There was an issue with bip39: invalid checksum"},
      // signer API
      {EcashApiError::contract_query_failure(abci(5, "L")).message(),
       "failed to query the contract: Abci query failed with code 5 - L"},
      {EcashApiError{.kind = EcashApiError::Kind::MalformedAnnounceAddress,
                     .url = boost::urls::error::bad_pct_hexdig}
           .message(),
       "the provided announce address is malformed: " +
           boost::system::error_code(boost::urls::error::bad_pct_hexdig).message()},
      {EcashApiError{.kind = EcashApiError::Kind::MalformedVerificationKey,
                     .ecash = ecash::CompactEcashError::of(
                         ecash::CompactEcashError::Kind::VerificationKeyTooShort)}
           .message(),
       "the provided verification key is malformed: " +
           ecash::CompactEcashError::of(ecash::CompactEcashError::Kind::VerificationKeyTooShort)
               .message()},
      {EcashApiError{.kind = EcashApiError::Kind::ClientError, .text = "no urls"}.message(),
       "failed to create API client: no urls"},
      {EcashApiError{.kind = EcashApiError::Kind::MalformedAccountAddress, .report = {"bech"}}
           .message(),
       "the provided account address is malformed: bech"},
      {EcashApiError::of(EcashApiError::Kind::ZelApi).message(), "zel api error"},
      // wallet and signer
      {DirectSecp256k1HdWalletError{.kind = DirectSecp256k1HdWalletError::Kind::SigningFailure,
                                    .signing = std::make_shared<SigningError>(direct)}
           .message(),
       "the requested signing type: Direct is not supported by this signer."},
      {DirectSecp256k1HdWalletError{
           .kind = DirectSecp256k1HdWalletError::Kind::Bip32KeyDerivationFailure,
           .library = {"depth"}}
           .message(),
       "failed to derive child key: depth"},
      {DirectSecp256k1HdWalletError{
           .kind = DirectSecp256k1HdWalletError::Kind::AccountDerivationError, .report = {"r"}}
           .message(),
       "failed to derive accounts: r"},
      {SigningError{.kind = SigningError::Kind::UnsupportedSigningType, .typ = SignerType::Amino}
           .message(),
       "the requested signing type: Amino is not supported by this signer."},
      {SigningError{.kind = SigningError::Kind::AccountNotFound, .account = "n1z"}.message(),
       "account n1z was not found within this signer"},
      {SigningError{.kind = SigningError::Kind::SigningFailure, .report = {"hsm"}}.message(),
       "failed to sign the requested message: hsm"},
      {SigningError{.kind = SigningError::Kind::SignDocFailure, .report = {"doc"}}.message(),
       "failed to construct the sign doc: doc"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong text. The rows
  // carry no name; the two strings printed on failure are what identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(c.message, c.expected);
}

// Pins the debug form, which names the variant and shows its data. A variant with named fields
// prints them in braces, one that wraps a single value uses parentheses, and one without data is
// the bare name. Wrapped errors appear in their own debug form, not as their message, so Orud(...)
// contains NoContractAddressAvailable("dkg contract") and not the sentence a user would read.
TEST(ErrorTexts, DebugForms) {
  // Strings are printed in quotes and escaped: the reason x"y becomes "x\"y" in the output, which
  // needs a second level of escaping in the literal here. Numbers stay bare, as in "epoch_id: 12",
  // and an optional without a value prints None.
  const std::vector<Case> cases = {
      {BandwidthControllerError::missing(BK::MissingVerificationKey, 12).debug(),
       "MissingVerificationKey { epoch_id: 12 }"},
      {BandwidthControllerError::with_text(BK::TicketbookFetchFailed, "x\"y").debug(),
       "TicketbookFetchFailed { reason: \"x\\\"y\" }"},
      {BandwidthControllerError::of(BK::ChannelClosed).debug(), "ChannelClosed"},
      {BandwidthControllerError::from(OrudError::unavailable_contract_address("dkg contract"))
           .debug(),
       "Orud(NoContractAddressAvailable(\"dkg contract\"))"},
      {abci(5, "L").debug(), "AbciError { code: 5, log: \"L\", pretty_log: None }"},
      {OrudError{.kind = OK::MalformedResponseData, .got = 3, .expected = 8}.debug(),
       "MalformedResponseData { got: 3, expected: 8 }"},
      {DirectSecp256k1HdWalletError{
           .kind = DirectSecp256k1HdWalletError::Kind::SigningFailure,
           .signing = std::make_shared<SigningError>(SigningError{
               .kind = SigningError::Kind::UnsupportedSigningType, .typ = SignerType::Direct})}
           .debug(),
       "SigningFailure(UnsupportedSigningType { typ: Direct })"},
      {StorageError{.kind = StorageError::Kind::NoSignatures, .epoch_id = 2}.debug(),
       "NoSignatures { epoch_id: 2 }"},
  };
  // In this test c.message holds the debug() text, because both tables share the Case type.
  for (const auto& c : cases)
    EXPECT_EQ(c.message, c.expected);
}

// Checks what source() offers, the next error down for code that walks a chain of causes. A
// wrapper with a text of its own offers the error it holds. A transparent one, whose message is
// just the inner message, offers the inner error's source instead, so the same text does not turn
// up twice in a row. Plain values such as strings, epoch numbers and some error codes are shown or
// held without becoming a source.
TEST(ErrorSources, WrappingAndTransparentVariants) {
  // Transparent wallet error: the BIP-39 error itself is the source.
  DirectSecp256k1HdWalletError bip39{.kind = DirectSecp256k1HdWalletError::Kind::Bip39Error,
                                     .library = {"invalid checksum"}};
  // Two transparent layers are stacked here: OrudError over the wallet error, and the wallet error
  // over the library's failure.
  auto wallet = OrudError::wallet_error(bip39);
  // An ASSERT, because the next line dereferences the source. The same guard stands before most of
  // the reads below.
  ASSERT_TRUE(wallet.source());
  // The text lacks the "There was an issue with bip39: " prefix that the message has, which shows
  // that the wallet error was skipped and the library error reached directly.
  EXPECT_EQ(wallet.source()->text(), "invalid checksum");

  // Transparent signing failure with a source-less signer error.
  DirectSecp256k1HdWalletError signing{
      .kind = DirectSecp256k1HdWalletError::Kind::SigningFailure,
      .signing = std::make_shared<SigningError>(SigningError{
          .kind = SigningError::Kind::UnsupportedSigningType, .typ = SignerType::Direct})};
  // The signer error is held, but being transparent the wallet error asks it for its source.
  // UnsupportedSigningType has none, so there is nothing to pass on. Offering the signer error
  // itself would repeat the message the wallet error already shows.
  EXPECT_FALSE(signing.source());

  // Nested contract failure: source is the AbciError, which has none.
  auto nested = EcashApiError::contract_query_failure(abci(5, "L"));
  // ContractQueryFailure adds its own prefix, so unlike the wallet case it offers the wrapped
  // error itself.
  ASSERT_TRUE(nested.source());
  // This is the inner message alone, without "failed to query the contract: ".
  EXPECT_EQ(nested.source()->text(), "Abci query failed with code 5 - L");
  // A null cause marks the end of the chain. Code that follows cause() stops here after one step.
  EXPECT_EQ(nested.source()->cause(), nullptr);

  // ZelApi hides the wrapped message but offers it as source.
  EcashApiError zel{.kind = EcashApiError::Kind::ZelApi,
                    .validator = std::make_shared<ValidatorClientError>(
                        ValidatorClientError::of(ValidatorClientError::Kind::NoAPIUrlAvailable))};
  // The message of this kind is just "zel api error", so the source is where a reader of the chain
  // learns the actual reason.
  ASSERT_TRUE(zel.source());
  // The validator client error arrives with its full text and no prefix from the layer above.
  EXPECT_EQ(zel.source()->text(), "No validator API url has been provided");

  // A report offers the error it holds.
  SigningError report{.kind = SigningError::Kind::SigningFailure,
                      .report = {"held", common::ErrorSource("deeper")}};
  // The report is built with a text and a nested cause, to tell apart offering the report from
  // offering what lies beneath it.
  ASSERT_TRUE(report.source());
  // chain() joins the links with ": ", from the outermost inwards. Had source() skipped to the
  // cause, the result would be "deeper" without "held".
  EXPECT_EQ(report.source()->chain(), "held: deeper");

  // No source although a value is held or shown.
  OrudError wasm{.kind = OK::WasmCompressionError, .io = std::make_error_code(std::errc::io_error)};
  // The I/O code does end the message, as the row for a full device in EveryMessage shows, but it
  // is not offered as a source.
  EXPECT_FALSE(wasm.source());
  // The contract name is a plain string printed in the message, not an error, so there is nothing
  // to chain to.
  EXPECT_FALSE(OrudError::unavailable_contract_address("dkg contract").source());
  // Kinds built with of() carry no inner error; these checks make sure that no empty source is
  // reported for them.
  EXPECT_FALSE(
      ValidatorClientError::of(ValidatorClientError::Kind::InconsistentPagedMetadata).source());
  EXPECT_FALSE(ValidatorClientError::of(ValidatorClientError::Kind::NoAPIUrlAvailable).source());
  EXPECT_FALSE(EcashApiError::of(EcashApiError::Kind::UnverifiedShare).source());
  // Here text is a string that the message repeats after "failed to create API client: ". It has
  // the look of a wrapped error without being one.
  EcashApiError client{.kind = EcashApiError::Kind::ClientError, .text = "t"};
  EXPECT_FALSE(client.source());

  // The HTTP error is moved into ZelAPIError and offered as its source.
  auto http = directory_api::HttpClientError::not_found("https://x/");
  // The HTTP error is kept in a variable because the expected text is read from it after the
  // conversion.
  auto v = ValidatorClientError::from(http);
  ASSERT_TRUE(v.source());
  // The source has the HTTP text alone. The message of the same error would begin with "zel api
  // request failed: ".
  EXPECT_EQ(v.source()->text(), http.message());

  // Controller: wrappers offer their lower error; store and fetcher errors do not.
  EXPECT_EQ(BandwidthControllerError::from(abci(1, "x")).source()->text(),
            "Abci query failed with code 1 - x");
  // The store's text is already part of the controller's message, after "There was a credential
  // storage error - ". The missing source means that code walking the chain gets no separate store
  // error.
  EXPECT_FALSE(
      BandwidthControllerError::storage_error(StorageError::of(StorageError::Kind::NoCredential))
          .source());
  // An epoch number is held here and no lower error, so the chain ends at the controller.
  EXPECT_FALSE(BandwidthControllerError::missing(BK::MissingVerificationKey, 1).source());
  // Held in a variable so that the expected strings below can be computed from its message. The
  // test then depends on the two wrappers and not on the library's wording.
  auto ecash_error =
      ecash::CompactEcashError::of(ecash::CompactEcashError::Kind::SpendDuplicateSerialNumber);
  // Stacks three layers: the ecash error, the credentials error around it, and the controller
  // error around both.
  auto cred = BandwidthControllerError::from(credentials::Error::compact_ecash(ecash_error));
  // Each of the two wrappers adds one prefix, the outer one first.
  EXPECT_EQ(cred.message(),
            "Credential error - Ran into a Compact ecash error - " + ecash_error.message());
  // Guards the read of the source on the next line.
  ASSERT_TRUE(cred.source());
  // The source is one layer down, not the innermost error: it keeps the credentials prefix and
  // loses just "Credential error - ". Neither wrapper is transparent.
  EXPECT_EQ(cred.source()->text(), "Ran into a Compact ecash error - " + ecash_error.message());
  // Checks only the opening, because what follows is the debug form of the ecash error, which this
  // test does not fix. The opening is enough to show both variant names in their nesting order.
  EXPECT_TRUE(cred.debug().starts_with("CredentialError(CompactEcashError("));
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth
