// The public-data fetcher interface, the error interface fetchers share, and the
// signer-data records that travel between a fetcher, the store and the controller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"

namespace tolvenmark::mixnet::bandwidth {

// Nothing reads the code; only the numbers the signer-data fetcher returns are fixed.
enum class FetcherErrorKind : std::uint8_t {
  kOther = 0,
  kUpstream = 1,
  kInvalidData = 2,
  kStorage = 3,
  kCredential = 4,
};

class FetcherError {
 public:
  virtual ~FetcherError() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  virtual std::optional<common::ErrorSource> source() const { return std::nullopt; }
  virtual FetcherErrorKind kind() const = 0;
};

// Owned and movable between threads; shared so errors holding it stay copyable.
using FetcherErrorPtr = std::shared_ptr<const FetcherError>;

struct EpochVerificationKey {
  std::uint64_t epoch_id = 0;
  ecash::VerificationKeyAuth key;
};

struct AggregatedCoinIndicesSignatures {
  std::uint64_t epoch_id = 0;
  std::vector<ecash::AnnotatedCoinIndexSignature> signatures;
};

struct AggregatedExpirationDateSignatures {
  std::uint64_t epoch_id = 0;
  std::chrono::year_month_day expiration_date{};
  std::vector<ecash::AnnotatedExpirationDateSignature> signatures;
};

template <typename T>
using FetchResult = std::expected<T, FetcherErrorPtr>;

// Shared between the controller and its fetch tasks, which may call it at once.
class CredentialPublicDataFetcher {
 public:
  virtual ~CredentialPublicDataFetcher() = default;
  virtual boost::asio::awaitable<FetchResult<EpochVerificationKey>> fetch_master_verification_key(
      std::uint64_t epoch_id) const = 0;
  virtual boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>>
  fetch_coin_index_signatures(std::uint64_t epoch_id) const = 0;
  virtual boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
  fetch_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                   std::uint64_t epoch_id) const = 0;
};

}  // namespace tolvenmark::mixnet::bandwidth
