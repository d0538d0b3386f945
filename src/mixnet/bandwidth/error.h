// BandwidthControllerError: the bandwidth controller's error, as requesters of
// tickets receive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "mixnet/bandwidth/chain_errors.h"
#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/credential_storage/error.h"

namespace tolvenmark::mixnet::bandwidth {

struct BandwidthControllerError {
  enum class Kind {
    Orud,
    CoconutApiError,
    CredentialStorageError,
    CredentialFetcherError,
    MissingExpirationDateSignatures,
    MissingCoinIndexSignatures,
    MissingVerificationKey,
    MissingCredentialFetcher,
    MalformedUpgradeModeToken,
    CredentialError,
    Internal,
    ChannelClosed,
    NoThreshold,
    ExhaustedApiQueries,
    ParseTicketType,
    TicketbooksUnavailable,
    TicketbookFetchFailed,
  };

  // The credentials library's error as this error keeps it: its message, its
  // debug form and its own cause.
  struct CredentialFailure {
    std::string message;
    std::string debug;
    std::optional<common::ErrorSource> cause;
  };

  Kind kind;
  std::shared_ptr<const OrudError> orud = {};
  std::shared_ptr<const EcashApiError> ecash_api = {};
  std::shared_ptr<const credential_storage::StorageError> storage = {};
  FetcherErrorPtr fetcher = {};
  std::uint64_t epoch_id = 0;  // the three Missing variants
  // Internal's text, ExhaustedApiQueries `typ`, ParseTicketType's text,
  // TicketbookFetchFailed `reason`.
  std::string text = {};
  std::shared_ptr<const CredentialFailure> credential = {};

  static BandwidthControllerError of(Kind kind) { return BandwidthControllerError{.kind = kind}; }
  static BandwidthControllerError missing(Kind kind, std::uint64_t epoch_id) {
    return BandwidthControllerError{.kind = kind, .epoch_id = epoch_id};
  }
  static BandwidthControllerError with_text(Kind kind, std::string text) {
    return BandwidthControllerError{.kind = kind, .text = std::move(text)};
  }
  static BandwidthControllerError storage_error(credential_storage::StorageError e);
  static BandwidthControllerError fetcher_error(FetcherErrorPtr e);
  // Conversions from the lower errors.
  static BandwidthControllerError from(OrudError e);
  static BandwidthControllerError from(EcashApiError e);
  // Any error with message(), debug() and source(), meant for the credentials
  // library's error.
  template <typename E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
    { e.debug() } -> std::convertible_to<std::string>;
  }
  static BandwidthControllerError credential_error(const E& e) {
    return credential_error_parts(e.message(), e.debug(), source_of(e));
  }
  static BandwidthControllerError credential_error_parts(std::string message,
                                                         std::string debug,
                                                         std::optional<common::ErrorSource> cause);

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;

 private:
  template <typename E>
  static std::optional<common::ErrorSource> source_of(const E& e) {
    if constexpr (requires { e.source(); })
      return e.source();
    else if constexpr (requires { e.source; })
      return e.source;
    else
      return std::nullopt;
  }
};

}  // namespace tolvenmark::mixnet::bandwidth
