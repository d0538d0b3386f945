// The facade's one error: a kind with its fixed text and the values shown in
// it. Only the client core's error and a refused message arise here; the rest
// belong to the enumeration the application formats.
#pragma once

#include <memory>
#include <string>

#include "mixnet/client_core/error.h"

namespace tolvenmark::mixnet::sdk {

struct Error {
  // Declared in this order; the numbers are the kinds' positions.
  enum class Kind {
    IoError = 0,
    TomlSerializationError,
    TomlDeserializationError,
    Ed25519Error,
    ClientCoreError,
    KeyFileOverwrite,
    SharedGatewayKeyFileOverwrite,
    NoGatewayConfigForWriting,
    ExpectedDirectory,
    RegisteredStateTransition,
    AlreadyRegistered,
    NoGatewayKeySet,
    CredentialsModeNotEnabled,
    BadValidatorDetails,
    Socks5ConfigMismatch,
    Socks5NotStarted,
    BandwidthControllerError,
    InvalidVoucherBlob,
    InvalidMnemonic,
    ReplyStorageError,
    KeyStorageError,
    CredentialStorageError,
    SharedKeyWithoutGateway,
    MessageSendingFailure,
    Unsupported,
    BinaryEncodingError,
    TaskRegistryAccess,
    StreamModeActive,
    StreamListenerTaken,
    StreamInitFailed,
    ClientNotConnected,
    ConnectionResponseTimeout,
    StreamClosed,
    UnexpectedControlResponse,
    ConnectDenied,
    ApiDirectoryError,
    NoApiUrl,
    NoAvailableGateway,
    InvalidCountryCode,
    NoGatewayInCountries,
    NoCountriesSpecified,
    InvalidNetworkRequesterAddress,
    TunnelDisconnected,
    MessageVersionCheck,
  };
  static constexpr int kKindCount = 44;

  Kind kind;
  // The value shown in the text: a source error's text, a path, a name.
  std::string detail;
  // Socks5ConfigMismatch: the flag that was set.
  bool flag = false;
  // ClientCoreError: the wrapped error.
  std::shared_ptr<const client_core::ClientCoreError> core;

  static Error of(Kind kind, std::string detail = {}) {
    return Error{kind, std::move(detail), false, nullptr};
  }
  static Error client_core(client_core::ClientCoreError e);
  static Error message_sending_failure() { return of(Kind::MessageSendingFailure); }
  static Error socks5_config_mismatch(bool set) {
    Error e = of(Kind::Socks5ConfigMismatch);
    e.flag = set;
    return e;
  }

  std::string message() const;
};

}  // namespace tolvenmark::mixnet::sdk
