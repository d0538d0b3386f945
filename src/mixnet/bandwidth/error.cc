// Texts of BandwidthControllerError.
#include "mixnet/bandwidth/error.h"

#include <fmt/core.h>

#include "mixnet/bandwidth/debug_form.h"

namespace tolvenmark::mixnet::bandwidth {

using internal::quoted;
using K = BandwidthControllerError::Kind;

// Builds the controller's error from lower-layer errors and renders it as text. The factories set
// the kind and hold the cause behind a shared pointer to const, so copies of one error share a
// single cause. message(), debug() and source() then switch on that kind and read just the field
// that belongs to it. A null cause is tolerated in all three: it renders as empty text in the
// cause's place, or as no source.
BandwidthControllerError BandwidthControllerError::storage_error(
    credential_storage::StorageError e) {
  return BandwidthControllerError{
      .kind = K::CredentialStorageError,
      .storage = std::make_shared<const credential_storage::StorageError>(std::move(e))};
}
BandwidthControllerError BandwidthControllerError::fetcher_error(FetcherErrorPtr e) {
  // FetcherErrorPtr is already a shared pointer to const, so it is moved in as it is, with no new
  // allocation. A null pointer stays null, and message() then ends right after its dash.
  return BandwidthControllerError{.kind = K::CredentialFetcherError, .fetcher = std::move(e)};
}
BandwidthControllerError BandwidthControllerError::from(OrudError e) {
  // Members left out of the initializer take their defaults from the struct: epoch_id is 0, text
  // is empty and the other cause pointers are null.
  return BandwidthControllerError{.kind = K::Orud,
                                  .orud = std::make_shared<const OrudError>(std::move(e))};
}
BandwidthControllerError BandwidthControllerError::from(EcashApiError e) {
  return BandwidthControllerError{.kind = K::CoconutApiError,
                                  .ecash_api = std::make_shared<const EcashApiError>(std::move(e))};
}
BandwidthControllerError BandwidthControllerError::from(credentials::Error e) {
  return BandwidthControllerError{
      .kind = K::CredentialError,
      .credential = std::make_shared<const credentials::Error>(std::move(e))};
}

std::string BandwidthControllerError::message() const {
  // There is no default case: the switch names each Kind, so a compiler that checks switches over
  // enums can point here when a kind is added. debug() follows the same pattern and needs the same
  // new case.
  switch (kind) {
    case K::Orud:
      return "Orud error: " + (orud ? orud->message() : std::string());
    case K::CoconutApiError:
      return "coconut api query failure: " + (ecash_api ? ecash_api->message() : std::string());
    case K::CredentialStorageError:
      return "There was a credential storage error - " +
             (storage ? storage->message() : std::string());
    case K::CredentialFetcherError:
      return "a credential/global-data fetcher failed - " +
             (fetcher ? fetcher->message() : std::string());
    case K::MissingExpirationDateSignatures:
      return fmt::format("No expiration date signatures for epoch : {}", epoch_id);
    case K::MissingCoinIndexSignatures:
      return fmt::format("No coin index signatures for epoch : {}", epoch_id);
    case K::MissingVerificationKey:
      return fmt::format("No verification key for epoch : {}", epoch_id);
    case K::MissingCredentialFetcher:
      return "No credential fetcher available";
    case K::MalformedUpgradeModeToken:
      return "retrieved upgrade mode token is not a valid String";
    case K::CredentialError:
      return "Credential error - " + (credential ? credential->message() : std::string());
    case K::Internal:
      return "internal error: " + text;
    case K::ChannelClosed:
      return "A channel we were using is closed";
    case K::NoThreshold:
      return "Threshold not set yet";
    case K::ExhaustedApiQueries:
      // For this kind text names the data that was asked for, not the reason for the failure; the
      // reasons of the single attempts are not kept here.
      return fmt::format(
          "did not receive a valid response for aggregated data ({}) from ANY zel-api", text);
    case K::ParseTicketType:
      return "failed to parse ticket type: " + text;
    case K::TicketbooksUnavailable:
      return "some required ticketbooks are unavailable and none are being fetched";
    case K::TicketbookFetchFailed:
      return "a required ticketbook fetch failed : " + text;
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return {};
}

std::string BandwidthControllerError::debug() const {
  switch (kind) {
    case K::Orud:
      return fmt::format("Orud({})", orud ? orud->debug() : std::string());
    case K::CoconutApiError:
      return fmt::format("CoconutApiError({})", ecash_api ? ecash_api->debug() : std::string());
    case K::CredentialStorageError:
      return fmt::format("CredentialStorageError({})", storage ? storage->debug() : std::string());
    case K::CredentialFetcherError:
      return fmt::format("CredentialFetcherError({})", fetcher ? fetcher->debug() : std::string());
    case K::MissingExpirationDateSignatures:
      // Doubled braces are fmt's escape for literal ones: epoch 7 gives
      // MissingExpirationDateSignatures { epoch_id: 7 }.
      return fmt::format("MissingExpirationDateSignatures {{ epoch_id: {} }}", epoch_id);
    case K::MissingCoinIndexSignatures:
      return fmt::format("MissingCoinIndexSignatures {{ epoch_id: {} }}", epoch_id);
    case K::MissingVerificationKey:
      return fmt::format("MissingVerificationKey {{ epoch_id: {} }}", epoch_id);
    case K::MissingCredentialFetcher:
      return "MissingCredentialFetcher";
    case K::MalformedUpgradeModeToken:
      return "MalformedUpgradeModeToken";
    case K::CredentialError:
      return fmt::format("CredentialError({})", credential ? credential->debug() : std::string());
    case K::Internal:
      // Free text goes through quoted() in this form, while message() appends it as it stands.
      return fmt::format("Internal({})", quoted(text));
    case K::ChannelClosed:
      return "ChannelClosed";
    case K::NoThreshold:
      return "NoThreshold";
    case K::ExhaustedApiQueries:
      return fmt::format("ExhaustedApiQueries {{ typ: {} }}", quoted(text));
    case K::ParseTicketType:
      return fmt::format("ParseTicketType({})", quoted(text));
    case K::TicketbooksUnavailable:
      return "TicketbooksUnavailable";
    case K::TicketbookFetchFailed:
      return fmt::format("TicketbookFetchFailed {{ reason: {} }}", quoted(text));
  }
  return {};
}

// Gives the next link of the cause chain: the cause's message together with that cause's own
// source, so a caller can walk further down.
std::optional<common::ErrorSource> BandwidthControllerError::source() const {
  switch (kind) {
    case K::Orud:
      return orud ? std::optional(common::ErrorSource(orud->message(), orud->source()))
                  : std::nullopt;
    case K::CoconutApiError:
      return ecash_api
                 ? std::optional(common::ErrorSource(ecash_api->message(), ecash_api->source()))
                 : std::nullopt;
    case K::CredentialError:
      return credential
                 ? std::optional(common::ErrorSource(credential->message(), credential->source))
                 : std::nullopt;
    // Storage and fetcher errors land here too, although they hold a cause: their text reaches a
    // reader through message() and debug() alone.
    default:
      return std::nullopt;
  }
}

}  // namespace tolvenmark::mixnet::bandwidth
