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
#include "mixnet/credentials/error.h"

namespace tolvenmark::mixnet::bandwidth {

// Carries one failure as a kind plus the payload fields which that kind uses; the remaining fields
// keep their defaults. The type system does not tie a payload to its kind, so the static factories
// set both together. Lower errors are held through shared pointers to const, so copying this
// struct does not copy them.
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

  Kind kind;
  std::shared_ptr<const OrudError> orud = {};
  std::shared_ptr<const EcashApiError> ecash_api = {};
  std::shared_ptr<const credential_storage::StorageError> storage = {};
  FetcherErrorPtr fetcher = {};
  std::uint64_t epoch_id = 0;  // the three Missing variants
  // Internal's text, ExhaustedApiQueries `typ`, ParseTicketType's text,
  // TicketbookFetchFailed `reason`.
  std::string text = {};
  std::shared_ptr<const credentials::Error> credential = {};

  // Suits kinds without a payload, such as ChannelClosed. Given Orud it would leave the cause
  // null, and message() would print only the prefix.
  static BandwidthControllerError of(Kind kind) { return BandwidthControllerError{.kind = kind}; }
  // The kind is not checked here: a kind whose text has no epoch, such as
  // MissingCredentialFetcher, silently ignores the number.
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
  static BandwidthControllerError from(credentials::Error e);

  std::string message() const;
  std::string debug() const;
  // Empty when the kind offers no link to a cause or when its cause pointer is null.
  std::optional<common::ErrorSource> source() const;
};

}  // namespace tolvenmark::mixnet::bandwidth
