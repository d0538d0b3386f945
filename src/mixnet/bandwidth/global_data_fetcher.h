// The signer-data fetcher of credentials mode: the epoch's signers come from the
// key-generation contract, are kept as API clients per epoch for 1800 s, and are
// asked one after another, in a fresh random order, until one answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "crypto/rng.h"
#include "ecash/keys.h"
#include "mixnet/bandwidth/chain_errors.h"
#include "mixnet/bandwidth/dkg.h"
#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/bandwidth/orud.h"
#include "mixnet/credentials/error.h"
#include "mixnet/directory_api/client.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::bandwidth {

// The fetcher's own storage error (it keeps no store here, so none is raised).
struct FetcherStorageError {
  enum class Kind { Sql, Migrate, DatabaseInconsistency, RemoveStorage };
  Kind kind;
  std::string text = {};  // Sql, Migrate: the layer's error; DatabaseInconsistency `reason`
  std::error_code io = {};  // RemoveStorage

  std::string message() const;
  std::string debug() const;
  std::optional<common::ErrorSource> source() const;
};

class OrudFetcherError final : public FetcherError {
 public:
  enum class Kind {
    Orud,
    EcashApiError,
    StorageError,
    CredentialError,
    NoThreshold,
    ExhaustedApiQueries,
  };

  static OrudFetcherError orud(OrudError e);
  static OrudFetcherError ecash_api(EcashApiError e);
  static OrudFetcherError storage(FetcherStorageError e);
  static OrudFetcherError credential(credentials::Error e);
  static OrudFetcherError no_threshold();
  static OrudFetcherError exhausted_api_queries(std::string typ);

  Kind variant() const { return kind_; }
  const std::string& typ() const { return typ_; }
  const std::optional<EcashApiError>& ecash_api_error() const { return ecash_api_; }

  std::string message() const override;
  std::string debug() const override;
  std::optional<common::ErrorSource> source() const override;
  // 1, 1, 3, 4, 4, 1 in variant order.
  FetcherErrorKind kind() const override;

 private:
  explicit OrudFetcherError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<OrudError> orud_;
  std::optional<EcashApiError> ecash_api_;
  std::optional<FetcherStorageError> storage_;
  std::optional<credentials::Error> credential_;
  std::string typ_;
};

// One signer's credential API.
struct EcashApiClient {
  directory_api::Client api_client;
  ecash::VerificationKeyAuth verification_key;
  std::uint64_t node_id = 0;
  orud::AccountAddress account_address;

  // Checks in order: verified, announce address (an absolute http or https URL),
  // the API client, the key, the owner.
  static std::expected<EcashApiClient, EcashApiError> try_from(dkg::ContractVKShare share);
  // "[id: 3] n1... @ (https://signer.example/)"
  std::string to_string() const;
};

struct EcashApiClientsCacheInner {
  std::vector<EcashApiClient> clients;
  runtime::UtcTime fetched_at;

  static constexpr std::chrono::seconds kMaxAge{1800};
  // Strictly after fetched_at + 1800 s.
  bool is_stale(const runtime::Clock& clock) const {
    return fetched_at + kMaxAge < clock.utc_now();
  }
  static boost::asio::awaitable<std::expected<EcashApiClientsCacheInner, EcashApiError>>
  from_dkg_client(const dkg::PagedDkgQueryClient& chain_client,
                  std::uint64_t epoch_id,
                  const runtime::Clock& clock);
};

class EcashApiClientsCache {
 public:
  // `clock` must outlive the cache.
  explicit EcashApiClientsCache(const runtime::Clock& clock = runtime::Clock::system())
      : clock_(&clock) {}

  // A copy of the epoch's signer clients, refreshed first when absent or stale. One
  // caller per epoch refreshes at a time; a failed refresh leaves the slot as it was.
  boost::asio::awaitable<std::expected<std::vector<EcashApiClient>, OrudFetcherError>> get(
      const dkg::PagedDkgQueryClient& chain_client,
      std::uint64_t epoch_id) const;

 private:
  using Slot = runtime::Mutex<std::optional<EcashApiClientsCacheInner>>;
  const runtime::Clock* clock_;
  mutable std::mutex mutex_;  // never held across a suspension
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> epochs_;
};

class OrudGlobalDataFetcher final : public CredentialPublicDataFetcher {
 public:
  // No I/O; an empty cache of its own. `clock` and `rng` must outlive the fetcher;
  // the default generator is the calling thread's.
  explicit OrudGlobalDataFetcher(std::shared_ptr<const dkg::PagedDkgQueryClient> chain_client,
                                 const runtime::Clock& clock = runtime::Clock::system(),
                                 crypto::Rng* rng = nullptr);

  boost::asio::awaitable<FetchResult<EpochVerificationKey>> fetch_master_verification_key(
      std::uint64_t epoch_id) const override;
  boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>> fetch_coin_index_signatures(
      std::uint64_t epoch_id) const override;
  boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
  fetch_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                   std::uint64_t epoch_id) const override;

  const EcashApiClientsCache& clients_cache() const { return *clients_cache_; }

 private:
  crypto::Rng& rng() const;

  std::shared_ptr<const dkg::PagedDkgQueryClient> chain_client_;
  std::shared_ptr<EcashApiClientsCache> clients_cache_;
  crypto::Rng* rng_;
  // Serialises draws from an injected generator, which callers may share.
  mutable std::mutex rng_mutex_;
};

}  // namespace tolvenmark::mixnet::bandwidth
