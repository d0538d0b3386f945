// Texts, debug forms and sources of the chain and signer client errors.
#include "mixnet/bandwidth/chain_errors.h"

#include <fmt/core.h>

#include "mixnet/bandwidth/debug_form.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using common::ErrorSource;
using internal::quoted;

// The wrapped error as a source: its message, then its own source.
template <typename E>
ErrorSource wrap(const E& e) {
  // For errors whose source is a member function: calling it here keeps the rest of the chain, so
  // a wrapped error's own cause stays reachable.
  return ErrorSource(e.message(), e.source());
}
template <typename E>
ErrorSource wrap_field(const E& e) {
  // For errors that store their source as a data member, which is why there are no call brackets;
  // otherwise the result is the same as from wrap.
  return ErrorSource(e.message(), e.source);
}
ErrorSource wrap_text(const std::string& text) {
  // For causes known just by their text. The chain ends at this link, as no further source is
  // passed.
  return ErrorSource(text);
}

std::string io_debug(const std::error_code& e) {
  // Doubled braces are how fmt prints a literal brace. An error with value 2 gives a text that
  // starts with Os { code: 2, message: and ends with the quoted system message.
  return fmt::format("Os {{ code: {}, message: {} }}", e.value(), quoted(e.message()));
}
std::string url_debug(const boost::system::error_code& e) {
  // The category name takes the place of a variant name, followed by the quoted message in
  // parentheses; the numeric value is not printed.
  return fmt::format("{}({})", e.category().name(), quoted(e.message()));
}

}  // namespace

std::string ChainRpcError::debug() const {
  // The array is indexed by the numeric value of kind, so its entries must keep the order of the
  // enumerators. A new kind needs an entry here, or the lookup reads past the end.
  static const char* names[] = {"InvalidUrl", "HttpClient", "Transport", "Response"};
  return fmt::format("ChainRpcError {{ kind: {}, text: {} }}", names[static_cast<int>(kind)],
                     quoted(text));
}
std::string ProtobufEncodeError::debug() const {
  static const char* names[] = {"BufferTooSmall", "InvalidField"};
  // The printed type name is EncodeError, and the text field appears under the label description;
  // both differ from the C++ names.
  return fmt::format("EncodeError {{ kind: {}, description: {} }}", names[static_cast<int>(kind)],
                     quoted(text));
}
std::string ProtobufDecodeError::debug() const {
  // Same index rule as in the other name tables: the position of each string is the value of its
  // kind.
  static const char* names[] = {"Truncated", "InvalidWireType", "InvalidVarint", "InvalidUtf8",
                                "MissingField"};
  return fmt::format("DecodeError {{ kind: {}, description: {} }}", names[static_cast<int>(kind)],
                     quoted(text));
}
std::string ErrorReport::debug() const {
  // The debug form is just the quoted text, with no type name, so it can be placed after a label
  // such as source: by the errors that hold a report.
  return quoted(text);
}
std::string LibraryError::debug() const {
  return quoted(text);
}

const char* signer_type_debug(SignerType t) {
  // A two-way choice: a value other than Direct is printed as Amino, so a further signer type
  // would need its own branch.
  return t == SignerType::Direct ? "Direct" : "Amino";
}

// ---- SigningError ----

std::string SigningError::message() const {
  // Each kind reads its own field: typ, account or report. The two failure kinds put the report's
  // message into their own text and also expose the report through source().
  switch (kind) {
    case Kind::UnsupportedSigningType:
      return fmt::format("the requested signing type: {} is not supported by this signer.",
                         signer_type_debug(typ));
    case Kind::AccountNotFound:
      return fmt::format("account {} was not found within this signer", account);
    case Kind::SigningFailure:
      return "failed to sign the requested message: " + report.message();
    case Kind::SignDocFailure:
      return "failed to construct the sign doc: " + report.message();
  }
  // Reached when kind holds a value outside the cases above. With no default label in the switch,
  // compilers that warn about unhandled enumerators can point out a newly added kind.
  return {};
}

std::string SigningError::debug() const {
  switch (kind) {
    case Kind::UnsupportedSigningType:
      return fmt::format("UnsupportedSigningType {{ typ: {} }}", signer_type_debug(typ));
    case Kind::AccountNotFound:
      return fmt::format("AccountNotFound {{ account: {} }}", account);
    case Kind::SigningFailure:
      return fmt::format("SigningFailure {{ source: {} }}", report.debug());
    case Kind::SignDocFailure:
      return fmt::format("SignDocFailure {{ source: {} }}", report.debug());
  }
  return {};
}

std::optional<ErrorSource> SigningError::source() const {
  // These two kinds carry a report; the other two describe themselves fully and end the chain.
  if (kind == Kind::SigningFailure || kind == Kind::SignDocFailure)
    return report.as_source();
  return std::nullopt;
}

// ---- DirectSecp256k1HdWalletError ----

std::string DirectSecp256k1HdWalletError::message() const {
  // SigningFailure is transparent: it passes on the inner message without a prefix of its own,
  // while the other kinds add one. If signing is unset the text is empty.
  switch (kind) {
    case Kind::SigningFailure:
      return signing ? signing->message() : std::string();
    case Kind::Bip32KeyDerivationFailure:
      return "failed to derive child key: " + library.message();
    case Kind::Bip39Error:
      return "There was an issue with bip39: " + library.message();
    case Kind::AccountDerivationError:
      return "failed to derive accounts: " + report.message();
  }
  return {};
}

std::string DirectSecp256k1HdWalletError::debug() const {
  switch (kind) {
    case Kind::SigningFailure:
      // Unlike message(), the debug form does show the wrapping, so a nested failure reads
      // SigningFailure(SigningFailure { source: ... }).
      return fmt::format("SigningFailure({})", signing ? signing->debug() : std::string());
    case Kind::Bip32KeyDerivationFailure:
      return fmt::format("Bip32KeyDerivationFailure {{ source: {} }}", library.debug());
    case Kind::Bip39Error:
      return fmt::format("Bip39Error {{ source: {} }}", library.debug());
    case Kind::AccountDerivationError:
      return fmt::format("AccountDerivationError {{ source: {} }}", report.debug());
  }
  return {};
}

std::optional<ErrorSource> DirectSecp256k1HdWalletError::source() const {
  switch (kind) {
    case Kind::SigningFailure:
      // Since message() already is the inner error's message, this skips to the inner error's
      // source. Returning the inner error itself would list the same text twice in a row. For a
      // missing account the inner source is empty, so the chain ends.
      return signing ? signing->source() : std::nullopt;
    case Kind::Bip32KeyDerivationFailure:
    case Kind::Bip39Error:
      // Both kinds keep their cause in library, of which just the text is known, so the chain gets
      // one last link.
      return wrap_text(library.text);
    case Kind::AccountDerivationError:
      return report.as_source();
  }
  return std::nullopt;
}

// ---- OrudError ----

OrudError OrudError::unavailable_contract_address(std::string_view name) {
  // The factories set kind together with the one payload that message(), debug() and source() read
  // for it; the remaining members keep their defaults. The name lands in text, which is shared by
  // many kinds.
  return OrudError{.kind = Kind::NoContractAddressAvailable, .text = std::string(name)};
}
OrudError OrudError::cosmos_client_error_report(ErrorReport report) {
  return OrudError{.kind = Kind::CosmosClientErrorReport, .report = std::move(report)};
}
OrudError OrudError::tendermint_error_rpc(ChainRpcError e) {
  return OrudError{.kind = Kind::TendermintErrorRpc, .rpc = std::move(e)};
}
OrudError OrudError::protobuf_encoding_error(ProtobufEncodeError e) {
  return OrudError{.kind = Kind::ProtobufEncodingError, .encode = std::move(e)};
}
OrudError OrudError::protobuf_decoding_error(ProtobufDecodeError e) {
  return OrudError{.kind = Kind::ProtobufDecodingError, .decode = std::move(e)};
}
OrudError OrudError::json_error(common::JsonError e) {
  return OrudError{.kind = Kind::JsonError, .json = std::move(e)};
}
OrudError OrudError::abci_error(std::uint32_t code,
                                std::string log,
                                std::optional<std::string> pretty) {
  // Designated initialisers must follow the declaration order of the members, so moving a member
  // in the struct can break this. The pretty log is optional and may stay unset.
  return OrudError{.kind = Kind::AbciError,
                   .code = code,
                   .log = std::move(log),
                   .pretty_log = std::move(pretty)};
}
OrudError OrudError::wallet_error(DirectSecp256k1HdWalletError e) {
  // The wallet error is held through a shared pointer to const, so copies of an OrudError share
  // one unchanging wallet error instead of duplicating it.
  return OrudError{.kind = Kind::WalletError,
                   .wallet = std::make_shared<const DirectSecp256k1HdWalletError>(std::move(e))};
}

OrudError OrudError::too_many_pages(std::size_t pages) {
  return OrudError{.kind = Kind::TooManyPages, .pages = pages};
}

namespace {
// The chain client and CosmWasm library names inside the messages.
constexpr const char* kCosmosClientName = "chain client";
// Inserted into the CosmwasmStandardError message, which then reads "Cosmwasm standard library
// error: " and the library's text.
constexpr const char* kCosmwasmStdName = "standard library";

std::string height_debug(const std::optional<std::uint64_t>& h) {
  // An optional height is printed with its wrapper even in user-facing messages: 5 gives "at
  // height Some(5)" and an unset height gives "at height None".
  return h ? fmt::format("Some({})", *h) : std::string("None");
}
}  // namespace

// The members are shared between kinds, so their meaning depends on kind: text is a contract name,
// a hash, a type URL or a coin, for example. A payload that is unset does not fail; the prefix is
// returned with nothing after it.
std::string OrudError::message() const {
  using K = Kind;
  switch (kind) {
    case K::NoContractAddressAvailable:
      return "No contract address is available to perform the call: " + text;
    case K::WalletError:
      // Transparent like the wallet's own SigningFailure: no prefix is added, and source() steps
      // over the wallet error in the same way.
      return wallet ? wallet->message() : std::string();
    case K::CosmosClientError:
      // This kind and the report kind below give the same sentence and differ in where the cause
      // is stored: library here, report there.
      return fmt::format("There was an issue on the {} side: {}", kCosmosClientName,
                         library.message());
    case K::CosmosClientErrorReport:
      return fmt::format("There was an issue on the {} side: {}", kCosmosClientName,
                         report.message());
    case K::ComswasmEventNotFound:
      return "cosmwasm event not found";
    case K::ComswasmAttributeNotFound:
      return "cosmwasm attribute not found";
    case K::AccountDerivationError:
      return "Failed to derive account address";
    case K::SigningAccountNotFound:
      return fmt::format("Address {} was not found in the wallet", address);
    case K::SigningFailure:
      return "Failed to sign raw transaction";
    case K::InvalidTxHash:
      return fmt::format("{} is not a valid tx hash", text);
    case K::TendermintErrorRpc:
      return "Tendermint RPC request failed - " + (rpc ? rpc->message() : std::string());
    case K::TendermintError:
      return "tendermint library failure: " + library.message();
    case K::SerializationError:
      return fmt::format("Failed when attempting to serialize data ({})", text);
    case K::DeserializationError:
      return fmt::format("Failed when attempting to deserialize data ({})", text);
    case K::ProtobufEncodingError:
      return "Failed when attempting to encode our protobuf data - " +
             (encode ? encode->message() : std::string());
    case K::ProtobufDecodingError:
      return "Failed to decode our protobuf data - " + (decode ? decode->message() : std::string());
    case K::NonExistentAccountError:
      return fmt::format("Account {} does not exist on the chain", address);
    case K::JsonError:
      return "Failed on json serialization/deserialization - " +
             (json ? json->message() : std::string());
    case K::MalformedAccountAddress:
      return fmt::format("Account {} is not a valid account address", text);
    case K::InvalidPublicKey:
      return fmt::format("Account {} has an invalid associated public key", address);
    case K::NoCodeInformation:
      return fmt::format(
          "Queried contract (code_id: {}) did not have any code information attached", code_id);
    case K::NoContractInformation:
      return fmt::format(
          "Queried contract (address: {}) did not have any contract information attached", address);
    case K::InvalidContractHistoryOperation:
      return "Contract contains invalid operations in its history";
    case K::InvalidHeight:
      return "Block has an invalid height (either negative or larger than INT64_MAX";
    case K::WasmCompressionError:
      return "Failed to compress provided wasm code - " + io.message();
    case K::MalformedLogString:
      return "Logs returned from the validator were malformed";
    case K::BroadcastTxErrorCheckTx:
      // The two broadcast kinds use the same fields and differ in the phase named. A check failure
      // and a delivery failure are thus told apart by kind, not by the code or the log.
      return fmt::format(
          "Error when broadcasting tx {} at height {}. Error occurred during CheckTx phase. Code: "
          "{}; Raw log: {}",
          hash, height_debug(height), code, log);
    case K::BroadcastTxErrorDeliverTx:
      return fmt::format(
          "Error when broadcasting tx {} at height {}. Error occurred during DeliverTx phase. "
          "Code: {}; Raw log: {}",
          hash, height_debug(height), code, log);
    case K::MalformedGasPrice:
      return "The provided gas price is malformed";
    case K::GasEstimationFailure:
      return "Failed to estimate gas price for the transaction";
    case K::AbciError:
      // Code 5 with log "x" gives "Abci query failed with code 5 - x". The pretty log is left out
      // here and appears in debug().
      return fmt::format("Abci query failed with code {} - {}", code, log);
    case K::UnsupportedAccountType:
      return fmt::format("Unsupported account type: {}", text);
    case K::MalformedCoin:
      return fmt::format("{} is not a valid Cosmos Coin", text);
    case K::NoBaseAccountInformationAvailable:
      return "This account does not have BaseAccount information available to it";
    case K::BroadcastTimeout:
      // The cast to whole seconds drops the fraction, so a wait of 1.5 seconds is reported as 1.
      return fmt::format(
          "Transaction with ID {} has been submitted but not yet found on the chain. You might "
          "want to check for it later. There was a total wait of {} seconds",
          hash, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    case K::CosmwasmStandardError:
      return fmt::format("Cosmwasm {} error: {}", kCosmwasmStdName, library.message());
    case K::UnexpectedBech32Prefix:
      // text holds the prefix that was found and text2 the expected one, so the arguments are in
      // reverse order here. With text "abc" and text2 "xyz" the message ends "Expected: xyz, got:
      // abc".
      return fmt::format("Account had an unexpected bech32 prefix. Expected: {}, got: {}", text2,
                         text);
    case K::UnexpectedNumberOfMsgResponses:
      return fmt::format(
          "the transaction returned unexpected, {}, number of MsgResponse. Expected to receive a "
          "single one",
          got);
    case K::MalformedResponseData:
      // got is shared with the message count kind above; here it is a size in bytes, next to
      // expected.
      return fmt::format(
          "the response data has invalid size. got {} bytes, but expected {} bytes instead", got,
          expected);
    case K::ExtensionQueryFailure:
      // text names the contract and text2 is the message it failed with, as the labels in debug()
      // show.
      return fmt::format("one of the extension query for {} failed with the following message: {}",
                         text, text2);
    case K::TooManyPages:
      return fmt::format(
          "the dkg contract kept announcing further pages; stopped after {} pages", pages);
  }
  return {};
}

// Prints the variant name and its fields for logs. Strings go through quoted, which keeps their
// limits visible, while addresses and transaction hashes are printed bare.
std::string OrudError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::NoContractAddressAvailable:
      return fmt::format("NoContractAddressAvailable({})", quoted(text));
    case K::WalletError:
      return fmt::format("WalletError({})", wallet ? wallet->debug() : std::string());
    case K::CosmosClientError:
      return fmt::format("CosmosClientError({})", library.debug());
    case K::CosmosClientErrorReport:
      return fmt::format("CosmosClientErrorReport({})", report.debug());
    case K::ComswasmEventNotFound:
      return "ComswasmEventNotFound";
    case K::ComswasmAttributeNotFound:
      return "ComswasmAttributeNotFound";
    case K::AccountDerivationError:
      return "AccountDerivationError";
    case K::SigningAccountNotFound:
      return fmt::format("SigningAccountNotFound({})", address);
    case K::SigningFailure:
      return "SigningFailure";
    case K::InvalidTxHash:
      return fmt::format("InvalidTxHash({})", quoted(text));
    case K::TendermintErrorRpc:
      return fmt::format("TendermintErrorRpc({})", rpc ? rpc->debug() : std::string());
    case K::TendermintError:
      return fmt::format("TendermintError({})", library.debug());
    case K::SerializationError:
      return fmt::format("SerializationError({})", quoted(text));
    case K::DeserializationError:
      return fmt::format("DeserializationError({})", quoted(text));
    case K::ProtobufEncodingError:
      return fmt::format("ProtobufEncodingError({})", encode ? encode->debug() : std::string());
    case K::ProtobufDecodingError:
      return fmt::format("ProtobufDecodingError({})", decode ? decode->debug() : std::string());
    case K::NonExistentAccountError:
      return fmt::format("NonExistentAccountError({})", address);
    case K::JsonError:
      // The JSON error is shown by its quoted message instead of a debug form of its own, unlike
      // the other wrapped errors here.
      return fmt::format("JsonError({})", quoted(json ? json->message() : std::string()));
    case K::MalformedAccountAddress:
      return fmt::format("MalformedAccountAddress({})", quoted(text));
    case K::InvalidPublicKey:
      return fmt::format("InvalidPublicKey({})", address);
    case K::NoCodeInformation:
      return fmt::format("NoCodeInformation({})", code_id);
    case K::NoContractInformation:
      return fmt::format("NoContractInformation({})", address);
    case K::InvalidContractHistoryOperation:
      return "InvalidContractHistoryOperation";
    case K::InvalidHeight:
      return "InvalidHeight";
    case K::WasmCompressionError:
      return fmt::format("WasmCompressionError({})", io_debug(io));
    case K::MalformedLogString:
      return "MalformedLogString";
    case K::BroadcastTxErrorCheckTx:
    case K::BroadcastTxErrorDeliverTx:
      // One format serves both broadcast kinds, as they have the same fields; the name is picked
      // from kind. The log is quoted here, while message() prints it raw.
      return fmt::format("{} {{ hash: {}, height: {}, code: {}, raw_log: {} }}",
                         kind == K::BroadcastTxErrorCheckTx ? "BroadcastTxErrorCheckTx"
                                                            : "BroadcastTxErrorDeliverTx",
                         hash, height_debug(height), code, quoted(log));
    case K::MalformedGasPrice:
      return "MalformedGasPrice";
    case K::GasEstimationFailure:
      return "GasEstimationFailure";
    case K::AbciError:
      return fmt::format("AbciError {{ code: {}, log: {}, pretty_log: {} }}", code, quoted(log),
                         internal::optional_debug(pretty_log));
    case K::UnsupportedAccountType:
      return fmt::format("UnsupportedAccountType {{ type_url: {} }}", quoted(text));
    case K::MalformedCoin:
      return fmt::format("MalformedCoin {{ coin_representation: {} }}", quoted(text));
    case K::NoBaseAccountInformationAvailable:
      return "NoBaseAccountInformationAvailable";
    case K::BroadcastTimeout:
      // Converting to a floating-point number of seconds keeps the fraction that message() drops:
      // a wait of 1.5 seconds prints as 1.5s.
      return fmt::format("BroadcastTimeout {{ hash: {}, timeout: {}s }}", hash,
                         std::chrono::duration<double>(timeout).count());
    case K::CosmwasmStandardError:
      return fmt::format("CosmwasmStandardError({})", library.debug());
    case K::UnexpectedBech32Prefix:
      // Here the found prefix comes first, so the order is text then text2, the opposite of
      // message().
      return fmt::format("UnexpectedBech32Prefix {{ got: {}, expected: {} }}", quoted(text),
                         quoted(text2));
    case K::UnexpectedNumberOfMsgResponses:
      return fmt::format("UnexpectedNumberOfMsgResponses {{ got: {} }}", got);
    case K::MalformedResponseData:
      return fmt::format("MalformedResponseData {{ got: {}, expected: {} }}", got, expected);
    case K::ExtensionQueryFailure:
      return fmt::format("ExtensionQueryFailure {{ contract: {}, message: {} }}", quoted(text),
                         quoted(text2));
    case K::TooManyPages:
      return fmt::format("TooManyPages {{ pages: {} }}", pages);
  }
  return {};
}

std::optional<ErrorSource> OrudError::source() const {
  using K = Kind;
  switch (kind) {
    case K::WalletError:
      // Goes straight to the wallet error's source, because the wallet error's message is already
      // this error's message.
      return wallet ? wallet->source() : std::nullopt;
    case K::CosmosClientError:
    case K::TendermintError:
    case K::CosmwasmStandardError:
      // Three kinds share the library member, so one return serves them all; the link holds the
      // bare text, without the prefix that message() adds.
      return wrap_text(library.text);
    case K::CosmosClientErrorReport:
      return report.as_source();
    case K::TendermintErrorRpc:
      // The explicit std::optional is needed because the two arms of the conditional, an
      // ErrorSource and std::nullopt, have no common type. An unset payload gives no source.
      return rpc ? std::optional(wrap_text(rpc->message())) : std::nullopt;
    case K::ProtobufEncodingError:
      return encode ? std::optional(wrap_text(encode->message())) : std::nullopt;
    case K::ProtobufDecodingError:
      return decode ? std::optional(wrap_text(decode->message())) : std::nullopt;
    case K::JsonError:
      // The JSON error stores its source as a member, so wrap_field is used and a deeper cause
      // stays in the chain.
      return json ? std::optional(wrap_field(*json)) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// ---- ValidatorClientError ----

ValidatorClientError ValidatorClientError::from(directory_api::HttpClientError e) {
  // Moves the HTTP error into a shared constant object, so copying the client error copies a
  // pointer and not the HTTP error.
  return ValidatorClientError{
      .kind = Kind::ZelAPIError,
      .http = std::make_shared<const directory_api::HttpClientError>(std::move(e))};
}

// Each wrapping kind adds a prefix to the inner message, so none is transparent here. A null
// pointer or unset payload leaves the prefix alone.
std::string ValidatorClientError::message() const {
  switch (kind) {
    case Kind::ZelAPIError:
      return "zel api request failed: " + (http ? http->message() : std::string());
    case Kind::TendermintErrorRpc:
      return "Tendermint RPC request failure: " + (rpc ? rpc->message() : std::string());
    case Kind::MalformedUrlProvided:
      return "One of the provided URLs was malformed - " + url.message();
    case Kind::OrudError:
      return "orud request failed: " + (orud ? orud->message() : std::string());
    case Kind::InconsistentPagedMetadata:
      return "the response metadata has changed between pages";
    case Kind::NoAPIUrlAvailable:
      return "No validator API url has been provided";
    case Kind::AccountDerivationFailure:
      // The wallet error gets a prefix here, in contrast to OrudError, which passes it on
      // unchanged; source() follows suit and returns the wallet error itself.
      return "failed to derive signing accounts: " + (wallet ? wallet->message() : std::string());
  }
  return {};
}

std::string ValidatorClientError::debug() const {
  switch (kind) {
    case Kind::ZelAPIError:
      return fmt::format("ZelAPIError {{ source: {} }}", http ? http->debug() : std::string());
    case Kind::TendermintErrorRpc:
      return fmt::format("TendermintErrorRpc({})", rpc ? rpc->debug() : std::string());
    case Kind::MalformedUrlProvided:
      // The URL error is a plain error code and not a pointer, so it needs no null check, and
      // url_debug formats it.
      return fmt::format("MalformedUrlProvided({})", url_debug(url));
    case Kind::OrudError:
      return fmt::format("OrudError({})", orud ? orud->debug() : std::string());
    case Kind::InconsistentPagedMetadata:
      return "InconsistentPagedMetadata";
    case Kind::NoAPIUrlAvailable:
      return "NoAPIUrlAvailable";
    case Kind::AccountDerivationFailure:
      return fmt::format("AccountDerivationFailure {{ source: {} }}",
                         wallet ? wallet->debug() : std::string());
  }
  return {};
}

std::optional<ErrorSource> ValidatorClientError::source() const {
  switch (kind) {
    case Kind::ZelAPIError:
      return http ? std::optional(wrap_field(*http)) : std::nullopt;
    case Kind::TendermintErrorRpc:
      return rpc ? std::optional(wrap_text(rpc->message())) : std::nullopt;
    case Kind::MalformedUrlProvided:
      return wrap_text(url.message());
    case Kind::OrudError:
      // Links the whole OrudError and then its own source. If it holds a JSON error, the chain
      // runs from the orud message to the JSON message and on to the JSON error's source.
      return orud ? std::optional(wrap(*orud)) : std::nullopt;
    case Kind::AccountDerivationFailure:
      return wallet ? std::optional(wrap(*wallet)) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// ---- EcashApiError ----

EcashApiError EcashApiError::contract_query_failure(OrudError e) {
  // Shares the contract error through a pointer to const; the same pointer feeds message(),
  // debug() and source().
  return EcashApiError{.kind = Kind::ContractQueryFailure,
                       .orud = std::make_shared<const OrudError>(std::move(e))};
}

std::string EcashApiError::message() const {
  switch (kind) {
    case Kind::UnverifiedShare:
      return "the provided key share hasn't been verified";
    case Kind::ContractQueryFailure:
      return "failed to query the contract: " + (orud ? orud->message() : std::string());
    case Kind::MalformedAnnounceAddress:
      return "the provided announce address is malformed: " + url.message();
    case Kind::MalformedVerificationKey:
      return "the provided verification key is malformed: " +
             (ecash ? ecash->message() : std::string());
    case Kind::ClientError:
      // The cause is a plain string in text, so this kind has no source; the full detail must be
      // read from the message.
      return "failed to create API client: " + text;
    case Kind::MalformedAccountAddress:
      return "the provided account address is malformed: " + report.message();
    case Kind::ZelApi:
      // The text is fixed, so the details of the validator error are found through source() or
      // debug().
      return "zel api error";
  }
  return {};
}

std::string EcashApiError::debug() const {
  switch (kind) {
    case Kind::UnverifiedShare:
      return "UnverifiedShare";
    case Kind::ContractQueryFailure:
      return fmt::format("ContractQueryFailure {{ source: {} }}",
                         orud ? orud->debug() : std::string());
    case Kind::MalformedAnnounceAddress:
      return fmt::format("MalformedAnnounceAddress {{ source: {} }}", url_debug(url));
    case Kind::MalformedVerificationKey:
      return fmt::format("MalformedVerificationKey {{ source: {} }}",
                         ecash ? ecash->debug() : std::string());
    case Kind::ClientError:
      return fmt::format("ClientError({})", quoted(text));
    case Kind::MalformedAccountAddress:
      return fmt::format("MalformedAccountAddress {{ source: {} }}", report.debug());
    case Kind::ZelApi:
      // A null validator pointer leaves the source label with nothing after it, the same treatment
      // as for the other pointers here.
      return fmt::format("ZelApi {{ source: {} }}", validator ? validator->debug() : std::string());
  }
  return {};
}

std::optional<ErrorSource> EcashApiError::source() const {
  switch (kind) {
    case Kind::ContractQueryFailure:
      // The inner message is also part of message(), so a printer that shows an error and then its
      // chain repeats it. A missing event gives "failed to query the contract: cosmwasm event not
      // found", then "cosmwasm event not found".
      return orud ? std::optional(wrap(*orud)) : std::nullopt;
    case Kind::MalformedAnnounceAddress:
      return wrap_text(url.message());
    case Kind::MalformedVerificationKey:
      // wrap_field fits here because the ecash error keeps its source as a data member; OrudError
      // and ValidatorClientError compute theirs and go through wrap.
      return ecash ? std::optional(wrap_field(*ecash)) : std::nullopt;
    case Kind::MalformedAccountAddress:
      return report.as_source();
    case Kind::ZelApi:
      return validator ? std::optional(wrap(*validator)) : std::nullopt;
    // Covers UnverifiedShare and ClientError, which hold no wrapped error. A new kind that wraps
    // one needs its own case, since this default would hide its cause without a compiler warning.
    default:
      return std::nullopt;
  }
}

}  // namespace tolvenmark::mixnet::bandwidth
