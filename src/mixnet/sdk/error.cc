// The facade error's texts.
#include "mixnet/sdk/error.h"

#include <fmt/format.h>

namespace tolvenmark::mixnet::sdk {

// Wraps client core failures in the facade's error and renders each error kind as text. The kind
// selects the sentence, and detail, flag or the wrapped core error supplies the value shown in it.
// Text is made only when message() is called, so an Error holds just the raw values until then.
// Kinds with a fixed sentence ignore detail even when it is set.
Error Error::client_core(client_core::ClientCoreError e) {
  Error out = of(Kind::ClientCoreError);
  // The wrapped error is held through a shared pointer to const, so copies of this Error share one
  // unchangeable object instead of duplicating it. detail stays empty here, because message() asks
  // the wrapped error for its text.
  out.core = std::make_shared<const client_core::ClientCoreError>(std::move(e));
  return out;
}

std::string Error::message() const {
  const std::string& d = detail;
  // There is no default case, which lets a compiler with switch warnings point out a kind that has
  // no text. A new kind needs an entry in the enumeration, a case here and a higher kKindCount.
  switch (kind) {
    case Kind::IoError:
      return fmt::format("i/o error: {}", d);
    case Kind::TomlSerializationError:
      return fmt::format("toml serialization error: {}", d);
    case Kind::TomlDeserializationError:
      return fmt::format("toml deserialization error: {}", d);
    case Kind::Ed25519Error:
      return fmt::format("Ed25519 error: {}", d);
    case Kind::ClientCoreError:
      // The pointer is null when the error was made with of(Kind::ClientCoreError, ...) rather
      // than client_core(), so the text then falls back to detail.
      return core ? core->message() : d;
    case Kind::KeyFileOverwrite:
      return fmt::format("key file encountered that we don't want to overwrite: {}", d);
    case Kind::SharedGatewayKeyFileOverwrite:
      return fmt::format("shared gateway key file encountered that we don't want to overwrite: {}",
                         d);
    case Kind::NoGatewayConfigForWriting:
      return "no gateway config available for writing";
    case Kind::ExpectedDirectory:
      return fmt::format("expected to received a directory, received: {}", d);
    case Kind::RegisteredStateTransition:
      return "failed to transition to registered state before connection to mixnet";
    case Kind::AlreadyRegistered:
      return "registering with gateway when the client is already in a registered state is not "
             "supported, and likely and user mistake";
    case Kind::NoGatewayKeySet:
      return "no gateway key set";
    case Kind::CredentialsModeNotEnabled:
      return "credentials mode not enabled";
    case Kind::BadValidatorDetails:
      return fmt::format("bad validator details: {}", d);
    case Kind::Socks5ConfigMismatch:
      // The expected value is derived as the opposite of the flag: socks5_config_mismatch(true)
      // reads "socks5 configuration set: true, but expected to be false". The mismatch therefore
      // needs only one stored bool.
      return fmt::format("socks5 configuration set: {}, but expected to be {}", flag, !flag);
    case Kind::Socks5NotStarted:
      return "socks5 channel could not be started";
    case Kind::BandwidthControllerError:
      return fmt::format("bandwidth controller error: {}", d);
    case Kind::InvalidVoucherBlob:
      return "invalid voucher blob";
    case Kind::InvalidMnemonic:
      return fmt::format("invalid mnemonic: {}", d);
    case Kind::ReplyStorageError:
      return fmt::format("failed to use reply storage backend: {}", d);
    case Kind::KeyStorageError:
      return fmt::format("failed to use key storage backend: {}", d);
    case Kind::CredentialStorageError:
      return fmt::format("failed to use credential storage backend: {}", d);
    case Kind::SharedKeyWithoutGateway:
      return "loaded shared gateway key without providing information about what gateway it "
             "corresponds to";
    case Kind::MessageSendingFailure:
      return "failed to send the provided message";
    case Kind::Unsupported:
      return fmt::format("this operation is currently unsupported: {}", d);
    case Kind::BinaryEncodingError:
      // Passed through with no prefix, unlike the other kinds that show detail, so an empty detail
      // gives an empty message.
      return d;
    case Kind::TaskRegistryAccess:
      return fmt::format("Failed to get shutdown tracker from the task runtime registry: {}", d);
    case Kind::StreamModeActive:
      return "Cannot use message-based functions after stream mode is activated";
    case Kind::StreamListenerTaken:
      // The escape is an em dash, which takes several bytes in UTF-8, so the byte length of this
      // text is greater than its character count.
      return "Stream listener has already been taken \u2014 listener() can only be called once";
    case Kind::StreamInitFailed:
      return "Stream subsystem failed to initialise: reconstructed_receiver unavailable";
    case Kind::ClientNotConnected:
      return "client not connected";
    case Kind::ConnectionResponseTimeout:
      return "listening for connection response timed out";
    case Kind::StreamClosed:
      return "stream closed";
    case Kind::UnexpectedControlResponse:
      return fmt::format("expected control response, got {}", d);
    case Kind::ConnectDenied:
      return fmt::format("connect denied: {}", d);
    case Kind::ApiDirectoryError:
      return fmt::format("api directory error: {}", d);
    case Kind::NoApiUrl:
      return "did not receive Zel API URL";
    case Kind::NoAvailableGateway:
      return "no available gateway";
    case Kind::InvalidCountryCode:
      return fmt::format("invalid ISO 3166 alpha-2 country code: {}", d);
    case Kind::NoGatewayInCountries:
      return "no available gateway in the requested countries";
    case Kind::NoCountriesSpecified:
      return "no countries specified; use NetworkRequesterSelector::any() to accept any country";
    case Kind::InvalidNetworkRequesterAddress:
      return fmt::format("invalid network requester address: {}", d);
    case Kind::TunnelDisconnected:
      return "tunnel disconnected by IPR";
    case Kind::MessageVersionCheck:
      return fmt::format("message version check failed: {}", d);
  }
  // Reached only when kind holds a value outside the enumeration, for example one cast from an
  // integer of 44 or more; each declared kind returns inside the switch.
  return "unknown error";
}

}  // namespace tolvenmark::mixnet::sdk
