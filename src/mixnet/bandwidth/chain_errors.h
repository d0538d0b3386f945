// Errors of the operator-chain client, the signer API clients and the chain
// signing wallet, with the small library errors they wrap.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/json_reader.h"
#include "ecash/error.h"
#include "mixnet/directory_api/error.h"

namespace tolvenmark::mixnet::bandwidth {

// The chain RPC client's error.
struct ChainRpcError {
  enum class Kind { kInvalidUrl, kHttpClient, kTransport, kResponse };
  Kind kind;
  std::string text;
  std::string message() const { return text; }
  std::string debug() const;
};

// Protobuf encoding and decoding errors of the smart-query messages.
struct ProtobufEncodeError {
  enum class Kind { kBufferTooSmall, kInvalidField };
  Kind kind;
  std::string text;
  std::string message() const { return text; }
  std::string debug() const;
};

struct ProtobufDecodeError {
  enum class Kind { kTruncated, kInvalidWireType, kInvalidVarint, kInvalidUtf8, kMissingField };
  Kind kind;
  std::string text;
  std::string message() const { return text; }
  std::string debug() const;
};

// A type-erased error value: its message and, as its source, the error it holds.
struct ErrorReport {
  std::string text;
  std::optional<common::ErrorSource> cause = {};
  std::string message() const { return text; }
  std::string debug() const;
  // The held error: this text with the held error's own cause.
  common::ErrorSource as_source() const { return common::ErrorSource(text, cause); }
};

// Errors of libraries this program never calls (chain node, Cosmos SDK client,
// CosmWasm standard library, BIP-32, BIP-39): their text only.
struct LibraryError {
  std::string text;
  std::string message() const { return text; }
  std::string debug() const;
};

// The signing mode of a chain signer.
enum class SignerType : std::uint8_t { Amino = 0, Direct = 1 };
const char* signer_type_debug(SignerType t);

struct SigningError {
  enum class Kind { UnsupportedSigningType, AccountNotFound, SigningFailure, SignDocFailure };
  Kind kind;
  SignerType typ = SignerType::Amino;  // UnsupportedSigningType
  std::string account = {};            // AccountNotFound: bech32 text
  ErrorReport report = {};             // SigningFailure, SignDocFailure

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

struct DirectSecp256k1HdWalletError {
  enum class Kind { SigningFailure, Bip32KeyDerivationFailure, Bip39Error, AccountDerivationError };
  Kind kind;
  std::shared_ptr<const SigningError> signing = {};  // SigningFailure (transparent)
  LibraryError library = {};                         // Bip32KeyDerivationFailure, Bip39Error
  ErrorReport report = {};                           // AccountDerivationError

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

struct OrudError {
  enum class Kind {
    NoContractAddressAvailable,
    WalletError,
    CosmosClientError,
    CosmosClientErrorReport,
    ComswasmEventNotFound,
    ComswasmAttributeNotFound,
    AccountDerivationError,
    SigningAccountNotFound,
    SigningFailure,
    InvalidTxHash,
    TendermintErrorRpc,
    TendermintError,
    SerializationError,
    DeserializationError,
    ProtobufEncodingError,
    ProtobufDecodingError,
    NonExistentAccountError,
    JsonError,
    MalformedAccountAddress,
    InvalidPublicKey,
    NoCodeInformation,
    NoContractInformation,
    InvalidContractHistoryOperation,
    InvalidHeight,
    WasmCompressionError,
    MalformedLogString,
    BroadcastTxErrorCheckTx,
    BroadcastTxErrorDeliverTx,
    MalformedGasPrice,
    GasEstimationFailure,
    AbciError,
    UnsupportedAccountType,
    MalformedCoin,
    NoBaseAccountInformationAvailable,
    BroadcastTimeout,
    CosmwasmStandardError,
    UnexpectedBech32Prefix,
    UnexpectedNumberOfMsgResponses,
    MalformedResponseData,
    ExtensionQueryFailure,
    // The key-generation contract kept announcing further pages.
    TooManyPages,
  };

  Kind kind;
  // The one text of NoContractAddressAvailable, InvalidTxHash, SerializationError,
  // DeserializationError, MalformedAccountAddress; `type_url` of
  // UnsupportedAccountType, `coin_representation` of MalformedCoin, `contract` of
  // ExtensionQueryFailure, `got` of UnexpectedBech32Prefix.
  std::string text = {};
  // UnexpectedBech32Prefix `expected`; ExtensionQueryFailure `message`.
  std::string text2 = {};
  // Account address (bech32 text): SigningAccountNotFound, NonExistentAccountError,
  // InvalidPublicKey, NoContractInformation.
  std::string address = {};
  // BroadcastTx*: `hash`, `height`, `code`, `raw_log`; BroadcastTimeout `hash`.
  std::string hash = {};
  std::optional<std::uint64_t> height = {};
  // BroadcastTx* and AbciError `code`.
  std::uint32_t code = 0;
  // BroadcastTx* `raw_log`; AbciError `log`.
  std::string log = {};
  std::optional<std::string> pretty_log = {};  // AbciError
  std::uint64_t code_id = 0;                   // NoCodeInformation
  std::size_t got = 0;                  // UnexpectedNumberOfMsgResponses, MalformedResponseData
  std::size_t expected = 0;             // MalformedResponseData
  std::chrono::nanoseconds timeout{0};  // BroadcastTimeout
  std::size_t pages = 0;                // TooManyPages
  std::shared_ptr<const DirectSecp256k1HdWalletError> wallet = {};  // WalletError
  LibraryError library = {};  // CosmosClientError, TendermintError, CosmwasmStandardError
  ErrorReport report = {};    // CosmosClientErrorReport
  std::optional<ChainRpcError> rpc = {};
  std::optional<ProtobufEncodeError> encode = {};
  std::optional<ProtobufDecodeError> decode = {};
  std::optional<common::JsonError> json = {};
  std::error_code io = {};  // WasmCompressionError

  static OrudError of(Kind kind) { return OrudError{.kind = kind}; }
  static OrudError unavailable_contract_address(std::string_view name);
  static OrudError cosmos_client_error_report(ErrorReport report);
  static OrudError tendermint_error_rpc(ChainRpcError e);
  static OrudError protobuf_encoding_error(ProtobufEncodeError e);
  static OrudError protobuf_decoding_error(ProtobufDecodeError e);
  static OrudError json_error(common::JsonError e);
  static OrudError abci_error(std::uint32_t code,
                              std::string log,
                              std::optional<std::string> pretty);
  static OrudError wallet_error(DirectSecp256k1HdWalletError e);
  static OrudError too_many_pages(std::size_t pages);

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

struct ValidatorClientError {
  enum class Kind {
    ZelAPIError,
    TendermintErrorRpc,
    MalformedUrlProvided,
    OrudError,
    InconsistentPagedMetadata,
    NoAPIUrlAvailable,
    AccountDerivationFailure,
  };
  Kind kind;
  std::shared_ptr<const directory_api::HttpClientError> http = {};  // ZelAPIError
  std::optional<ChainRpcError> rpc = {};
  boost::system::error_code url = {};  // MalformedUrlProvided
  std::shared_ptr<const bandwidth::OrudError> orud = {};
  std::shared_ptr<const DirectSecp256k1HdWalletError> wallet = {};

  static ValidatorClientError of(Kind kind) { return ValidatorClientError{.kind = kind}; }
  // Moves the HTTP error into a box of its own.
  static ValidatorClientError from(directory_api::HttpClientError e);

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

struct EcashApiError {
  enum class Kind {
    UnverifiedShare,
    ContractQueryFailure,
    MalformedAnnounceAddress,
    MalformedVerificationKey,
    ClientError,
    MalformedAccountAddress,
    ZelApi,
  };
  Kind kind;
  std::shared_ptr<const OrudError> orud = {};                  // ContractQueryFailure
  boost::system::error_code url = {};                          // MalformedAnnounceAddress
  std::optional<ecash::CompactEcashError> ecash = {};          // MalformedVerificationKey
  std::string text = {};                                       // ClientError
  ErrorReport report = {};                                     // MalformedAccountAddress
  std::shared_ptr<const ValidatorClientError> validator = {};  // ZelApi

  static EcashApiError of(Kind kind) { return EcashApiError{.kind = kind}; }
  static EcashApiError contract_query_failure(OrudError e);

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

}  // namespace tolvenmark::mixnet::bandwidth
