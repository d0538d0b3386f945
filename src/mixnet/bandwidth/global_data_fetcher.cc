// The signer-data fetcher, its per-epoch cache of signer clients and its errors.
#include "mixnet/bandwidth/global_data_fetcher.h"

#include <boost/url/parse.hpp>

#include <fmt/core.h>

#include <numeric>

#include "common/log.h"
#include "mixnet/bandwidth/debug_form.h"
#include "mixnet/directory_api/models/api_ext/api_ext.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

// Fetches aggregated signer data for an epoch by asking the epoch's signers one after another in
// random order until one answers. Each fetch first takes the signer clients from a per-epoch
// cache, which on a miss or a stale entry reads the key shares from the chain and turns each into
// a client. The winning response is then moved into a record stamped with the requested epoch.
// Chain, share and request failures all leave as an OrudFetcherError behind a shared pointer,
// whose kind decides which payload its text is built from.
constexpr const char* kTag = "[zel_bandwidth_controller::fetcher]";

// An announce address of a scheme other than http or https: the URL parses, but
// a signer client could only refuse it when sending.
class AnnounceSchemeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "announce_address"; }
  // The code is ignored because the category has a single meaning. EcashApiClient::try_from pairs
  // it with 1, since an error_code of value 0 would read as success.
  std::string message(int) const override {
    return "the URL scheme is refused: only http and https are accepted";
  }
};
// An error_code keeps only a pointer to its category, and categories are normally told apart by
// address, so there must be one instance that outlives every code made from it. The function-local
// static gives that, with thread-safe initialization.
const boost::system::error_category& announce_scheme_category() {
  static const AnnounceSchemeCategory category;
  return category;
}

common::ErrorSource wrap_text(std::string text) {
  return common::ErrorSource(std::move(text));
}

// chrono's month converts to unsigned and not straight to a byte, hence the two steps. Months (1
// to 12) and days (1 to 31) of a valid date fit in a byte.
directory_api::models::CalendarDate to_calendar_date(std::chrono::year_month_day d) {
  return directory_api::models::CalendarDate{static_cast<int>(d.year()),
                                             static_cast<std::uint8_t>(unsigned(d.month())),
                                             static_cast<std::uint8_t>(unsigned(d.day()))};
}

// The three signer requests, as function objects (never capturing coroutine lambdas).
struct MasterKeyRequest {
  // Held by value, so the request can be copied into the querying coroutine and stays valid across
  // its suspensions.
  std::uint64_t epoch_id;
  directory_api::zel_api::Result<directory_api::models::VerificationKeyResponse> operator()(
      const directory_api::Client& client) const {
    std::optional<std::uint64_t> epoch = epoch_id;
    return directory_api::zel_api::master_verification_key(client, epoch);
  }
};
struct CoinIndicesRequest {
  std::uint64_t epoch_id;
  directory_api::zel_api::Result<directory_api::models::AggregatedCoinIndicesSignatureResponse>
  operator()(const directory_api::Client& client) const {
    std::optional<std::uint64_t> epoch = epoch_id;
    return directory_api::zel_api::global_coin_indices_signatures(client, epoch);
  }
};
struct ExpirationDateRequest {
  // Carries the date already converted, so the same value serves each signer that is tried.
  directory_api::models::CalendarDate date;
  std::uint64_t epoch_id;
  directory_api::zel_api::Result<directory_api::models::AggregatedExpirationDateSignatureResponse>
  operator()(const directory_api::Client& client) const {
    std::optional<directory_api::models::CalendarDate> d = date;
    std::optional<std::uint64_t> epoch = epoch_id;
    return directory_api::zel_api::global_expiration_date_signatures(client, d, epoch);
  }
};

}  // namespace

// ---- errors ----

std::string FetcherStorageError::message() const {
  // Sql and Migrate leave their text out of the message and expose it through source() instead.
  // DatabaseInconsistency does the opposite: the text is in the message and there is no source, so
  // a printed chain shows it once.
  switch (kind) {
    case Kind::Sql:
      return "sql error";
    case Kind::Migrate:
      return "migrate error";
    case Kind::DatabaseInconsistency:
      return "experienced internal storage error due to database inconsistency: " + text;
    case Kind::RemoveStorage:
      return "failed to remove pending credential request storage";
  }
  return {};
}

std::string FetcherStorageError::debug() const {
  switch (kind) {
    case Kind::Sql:
      return fmt::format("Sql({})", internal::quoted(text));
    case Kind::Migrate:
      return fmt::format("Migrate({})", internal::quoted(text));
    case Kind::DatabaseInconsistency:
      return fmt::format("DatabaseInconsistency {{ reason: {} }}", internal::quoted(text));
    case Kind::RemoveStorage:
      // The system error is nested as its own record: code 2 gives RemoveStorage(Os { code: 2,
      // message: ... }), with the message passed through quoted().
      return fmt::format("RemoveStorage(Os {{ code: {}, message: {} }})", io.value(),
                         internal::quoted(io.message()));
  }
  return {};
}

std::optional<common::ErrorSource> FetcherStorageError::source() const {
  switch (kind) {
    case Kind::Sql:
    case Kind::Migrate:
      return wrap_text(text);
    case Kind::RemoveStorage:
      return wrap_text(io.message());
    case Kind::DatabaseInconsistency:
      return std::nullopt;
  }
  return std::nullopt;
}

// Each payload factory fills the one member that matches its kind. message(), debug() and source()
// dereference that member without a test, so a new kind with a payload needs a factory that sets
// both.
OrudFetcherError OrudFetcherError::orud(OrudError e) {
  OrudFetcherError out(Kind::Orud);
  out.orud_ = std::move(e);
  return out;
}
OrudFetcherError OrudFetcherError::ecash_api(EcashApiError e) {
  OrudFetcherError out(Kind::EcashApiError);
  out.ecash_api_ = std::move(e);
  return out;
}
OrudFetcherError OrudFetcherError::storage(FetcherStorageError e) {
  OrudFetcherError out(Kind::StorageError);
  out.storage_ = std::move(e);
  return out;
}
OrudFetcherError OrudFetcherError::credential(credentials::Error e) {
  OrudFetcherError out(Kind::CredentialError);
  out.credential_ = std::move(e);
  return out;
}
OrudFetcherError OrudFetcherError::no_threshold() {
  return OrudFetcherError(Kind::NoThreshold);
}
// typ describes the data that was wanted, for example "aggregated verification key for epoch 7",
// and ends up inside the parentheses of the message.
OrudFetcherError OrudFetcherError::exhausted_api_queries(std::string typ) {
  OrudFetcherError out(Kind::ExhaustedApiQueries);
  out.typ_ = std::move(typ);
  return out;
}

std::string OrudFetcherError::message() const {
  switch (kind_) {
    case Kind::Orud:
      return "Orud error: " + orud_->message();
    case Kind::EcashApiError:
      return "ecash api query failure: " + ecash_api_->message();
    case Kind::StorageError:
      return "There was a storage error - " + storage_->message();
    case Kind::CredentialError:
      return "Credential error - " + credential_->message();
    case Kind::NoThreshold:
      return "Threshold not set yet";
    case Kind::ExhaustedApiQueries:
      return fmt::format(
          "did not receive a valid response for aggregated data ({}) from ANY zel-api", typ_);
  }
  return {};
}

std::string OrudFetcherError::debug() const {
  switch (kind_) {
    case Kind::Orud:
      return fmt::format("Orud({})", orud_->debug());
    case Kind::EcashApiError:
      return fmt::format("EcashApiError({})", ecash_api_->debug());
    case Kind::StorageError:
      return fmt::format("StorageError({})", storage_->debug());
    case Kind::CredentialError:
      return fmt::format("CredentialError({})", credential_->debug());
    case Kind::NoThreshold:
      return "NoThreshold";
    case Kind::ExhaustedApiQueries:
      return fmt::format("ExhaustedApiQueries {{ typ: {} }}", internal::quoted(typ_));
  }
  return {};
}

std::optional<common::ErrorSource> OrudFetcherError::source() const {
  switch (kind_) {
    case Kind::Orud:
      return common::ErrorSource(orud_->message(), orud_->source());
    case Kind::EcashApiError:
      return common::ErrorSource(ecash_api_->message(), ecash_api_->source());
    case Kind::StorageError:
      return common::ErrorSource(storage_->message(), storage_->source());
    case Kind::CredentialError:
      // Only the message is wrapped, so the chain ends at this link, unlike the chain and signer
      // API cases above, which pass on their own source.
      return common::ErrorSource(credential_->message());
    case Kind::NoThreshold:
    case Kind::ExhaustedApiQueries:
      return std::nullopt;
  }
  return std::nullopt;
}

// Folds the detailed kinds into the coarse codes of the shared interface. NoThreshold counts as a
// credential error, while chain, signer API and exhausted-query failures fall to the default and
// become kUpstream.
FetcherErrorKind OrudFetcherError::kind() const {
  switch (kind_) {
    case Kind::StorageError:
      return FetcherErrorKind::kStorage;
    case Kind::CredentialError:
    case Kind::NoThreshold:
      return FetcherErrorKind::kCredential;
    default:
      return FetcherErrorKind::kUpstream;
  }
}

// ---- one signer ----

std::expected<EcashApiClient, EcashApiError> EcashApiClient::try_from(dkg::ContractVKShare share) {
  using K = EcashApiError::Kind;
  // Checks run in a fixed order and the first failure decides the error: verified flag, address,
  // client, key, owner. An unverified share is refused before any of its strings are parsed.
  if (!share.verified)
    return std::unexpected(EcashApiError::of(K::UnverifiedShare));
  // An absolute URI needs a scheme, so a bare host name or a relative path fails here. The parsed
  // result is a view into share.announce_address, which must stay unchanged while it is used.
  auto parsed = boost::urls::parse_absolute_uri(share.announce_address);
  if (!parsed)
    return std::unexpected(EcashApiError{.kind = K::MalformedAnnounceAddress, .url = parsed.error()});
  // The address comes from the chain and becomes a base URL: refuse any other
  // scheme now rather than after the whole signer set was cached.
  if (parsed->scheme_id() != boost::urls::scheme::http &&
      parsed->scheme_id() != boost::urls::scheme::https)
    return std::unexpected(EcashApiError{
        .kind = K::MalformedAnnounceAddress,
        .url = boost::system::error_code(1, announce_scheme_category())});
  auto builder = directory_api::Client::builder(share.announce_address);
  if (!builder)
    return std::unexpected(EcashApiError{.kind = K::ClientError, .text = builder.error().message()});
  auto client = builder->build();
  if (!client)
    return std::unexpected(EcashApiError{.kind = K::ClientError, .text = client.error().message()});
  // The share text is decoded now, so a malformed key surfaces while the signer set is being built
  // and not at first use.
  auto key = ecash::VerificationKeyAuth::try_from_bs58(share.share);
  if (!key)
    return std::unexpected(EcashApiError{.kind = K::MalformedVerificationKey, .ecash = key.error()});
  auto owner = orud::AccountAddress::parse(share.owner);
  if (!owner)
    return std::unexpected(EcashApiError{.kind = K::MalformedAccountAddress, .report = owner.error()});
  return EcashApiClient{std::move(*client), std::move(*key), share.node_index, std::move(*owner)};
}

std::string EcashApiClient::to_string() const {
  std::string urls;
  for (const auto& url : api_client.base_urls()) {
    // An empty string marks the first URL, so separators go only between entries: two base URLs u1
    // and u2 end up as (u1, u2).
    if (!urls.empty())
      urls += ", ";
    urls += url.to_string();
  }
  return fmt::format("[id: {}] {} @ ({})", node_id, account_address.to_string(), urls);
}

// ---- the cache ----

boost::asio::awaitable<std::expected<EcashApiClientsCacheInner, EcashApiError>>
EcashApiClientsCacheInner::from_dkg_client(const dkg::PagedDkgQueryClient& chain_client,
                                           std::uint64_t epoch_id,
                                           const runtime::Clock& clock) {
  // Building is all or nothing: a failed query, or one share that try_from refuses, discards the
  // whole set. A finished list therefore has one client per share, in the order of the shares. An
  // epoch with no shares gives an empty list, which is not an error at this point.
  auto shares = co_await chain_client.get_all_verification_key_shares(epoch_id);
  if (!shares)
    co_return std::unexpected(EcashApiError::contract_query_failure(std::move(shares.error())));
  std::vector<EcashApiClient> clients;
  clients.reserve(shares->size());
  for (auto& share : *shares) {
    auto client = EcashApiClient::try_from(std::move(share));
    if (!client)
      co_return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  // The time is taken after the query and the conversions, so the entry's age counts from when the
  // list was complete.
  co_return EcashApiClientsCacheInner{std::move(clients), clock.utc_now()};
}

boost::asio::awaitable<std::expected<std::vector<EcashApiClient>, OrudFetcherError>>
EcashApiClientsCache::get(const dkg::PagedDkgQueryClient& chain_client,
                          std::uint64_t epoch_id) const {
  // Two locks split the work. The mutex guards only the map of epochs and is released before
  // anything is awaited; the slot's own awaitable lock covers the slow refresh. A refresh of one
  // epoch thus does not hold up callers for another.
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    // operator[] inserts a null pointer for an epoch seen for the first time, and the next
    // statement replaces it with an empty slot.
    auto& entry = epochs_[epoch_id];
    if (!entry)
      entry = std::make_shared<Slot>();
    // The local shared pointer keeps the slot alive once the map lock is gone.
    slot = entry;
  }
  // Held through the refresh, so concurrent callers for one epoch cost one query.
  auto guard = co_await slot->lock();
  // A new slot is still empty and an old one may be stale; both go on to the refresh. A caller
  // that waited for the lock while another refreshed finds the fresh list here and returns a copy
  // of it.
  if (*guard && !(*guard)->is_stale(*clock_))
    co_return (*guard)->clients;
  auto fresh = co_await EcashApiClientsCacheInner::from_dkg_client(chain_client, epoch_id, *clock_);
  // The slot is left untouched on failure, so errors are not cached and the next caller queries
  // the chain again.
  if (!fresh)
    co_return std::unexpected(OrudFetcherError::ecash_api(std::move(fresh.error())));
  // The copy has to be made before fresh is moved into the slot. Callers get their own list and
  // may move from it without disturbing the cache.
  std::vector<EcashApiClient> copy = fresh->clients;
  *guard = std::move(*fresh);
  co_return copy;
}

// ---- the fetcher ----

namespace {

// Takes its arguments by value so that they live in the coroutine frame: the client reference
// below must stay valid while a request is suspended. order holds indices into clients and each
// must be less than its size.
template <typename Response, typename Request>
boost::asio::awaitable<std::expected<Response, FetcherErrorPtr>> query_random_apis_until_success(
    std::vector<EcashApiClient> clients,
    Request request,
    std::string typ,
    std::vector<std::size_t> order) {
  // Signers are asked strictly one at a time. With order {2, 0, 1}, clients[2] is asked first,
  // clients[0] only if that fails, and the first valid answer ends the loop. An empty order goes
  // straight to the error below.
  for (std::size_t i : order) {
    const EcashApiClient& client = clients[i];
    std::string name = client.to_string();
    auto answer = co_await request(client.api_client);
    if (answer)
      co_return std::move(*answer);
    // A single signer's failure appears only in this debug line; the final error names the data
    // wanted but not the individual causes.
    common::log::debug("{} failed to obtain valid response from API {}: {}", kTag, name,
                       answer.error().message());
  }
  co_return std::unexpected(
      std::make_shared<const OrudFetcherError>(OrudFetcherError::exhausted_api_queries(typ)));
}

}  // namespace

// rng may be null, in which case the thread generator is used. A generator passed in is not owned
// and must outlive this object.
OrudGlobalDataFetcher::OrudGlobalDataFetcher(
    std::shared_ptr<const dkg::PagedDkgQueryClient> chain_client,
    const runtime::Clock& clock,
    crypto::Rng* rng)
    : chain_client_(std::move(chain_client)),
      clients_cache_(std::make_shared<EcashApiClientsCache>(clock)),
      rng_(rng) {}

// Ask for the generator anew at each use and do not keep the reference across a co_await, because
// the coroutine may resume on another thread.
crypto::Rng& OrudGlobalDataFetcher::rng() const {
  return rng_ ? *rng_ : crypto::thread_rng();
}

// This is a macro because it awaits and returns from the calling coroutine, which a helper
// function could not do. It declares the named variable in the caller's scope and already ends its
// statements, so uses carry no semicolon. After it, the variable is known to hold a client list.
#define TOLVENMARK_SIGNERS_OR_RETURN(clients, epoch_id)                                        \
  auto clients = co_await clients_cache_->get(*chain_client_, epoch_id);                     \
  if (!clients)                                                                               \
    co_return std::unexpected(std::make_shared<const OrudFetcherError>(std::move(clients.error())));

namespace {
// A fresh uniform order of `n` signers.
std::vector<std::size_t> shuffled_order(std::size_t n, crypto::Rng& rng, std::mutex* lock) {
  // Starts from the identity order and permutes it: n = 3 gives {0, 1, 2}, which may become {2, 0,
  // 1}. Each index appears once, so no signer is asked twice in one fetch.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A lock is passed only for a generator supplied to the constructor, as concurrent fetches share
  // it. The shuffle does not suspend, so holding a plain mutex around it is fine.
  if (lock) {
    std::lock_guard guard(*lock);
    crypto::shuffle(rng, order);
  } else {
    crypto::shuffle(rng, order);
  }
  return order;
}
}  // namespace

boost::asio::awaitable<FetchResult<EpochVerificationKey>>
OrudGlobalDataFetcher::fetch_master_verification_key(std::uint64_t epoch_id) const {
  TOLVENMARK_SIGNERS_OR_RETURN(clients, epoch_id)
  std::string typ = fmt::format("aggregated verification key for epoch {}", epoch_id);
  // The order is built in its own statement because it needs the size of the list, which is moved
  // away in the call below.
  auto order = shuffled_order(clients->size(), rng(), rng_ ? &rng_mutex_ : nullptr);
  MasterKeyRequest request{epoch_id};
  auto answer = co_await query_random_apis_until_success<directory_api::models::VerificationKeyResponse>(
      std::move(*clients), request, std::move(typ), std::move(order));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  // The epoch is the one requested; from the response only the key is taken.
  co_return EpochVerificationKey{epoch_id, std::move(answer->key)};
}

// Follows the same steps as the master key fetch; only the request type, the description and the
// record differ.
boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>>
OrudGlobalDataFetcher::fetch_coin_index_signatures(std::uint64_t epoch_id) const {
  TOLVENMARK_SIGNERS_OR_RETURN(clients, epoch_id)
  std::string typ = fmt::format("aggregated coin index signatures for epoch {}", epoch_id);
  auto order = shuffled_order(clients->size(), rng(), rng_ ? &rng_mutex_ : nullptr);
  CoinIndicesRequest request{epoch_id};
  auto answer = co_await query_random_apis_until_success<
      directory_api::models::AggregatedCoinIndicesSignatureResponse>(
      std::move(*clients), request, std::move(typ), std::move(order));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  co_return AggregatedCoinIndicesSignatures{epoch_id, std::move(answer->signatures)};
}

boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
OrudGlobalDataFetcher::fetch_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                                        std::uint64_t epoch_id) const {
  TOLVENMARK_SIGNERS_OR_RETURN(clients, epoch_id)
  auto date = to_calendar_date(expiration_date);
  // The description names the date but not the epoch, so an exhausted-queries error from this
  // method does not tell which epoch was asked for.
  std::string typ = fmt::format("aggregated expiration date signatures for date {}", date.to_string());
  auto order = shuffled_order(clients->size(), rng(), rng_ ? &rng_mutex_ : nullptr);
  ExpirationDateRequest request{date, epoch_id};
  auto answer = co_await query_random_apis_until_success<
      directory_api::models::AggregatedExpirationDateSignatureResponse>(
      std::move(*clients), request, std::move(typ), std::move(order));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  // The caller's own date goes into the record, not the converted copy that was sent to the
  // signers.
  co_return AggregatedExpirationDateSignatures{epoch_id, expiration_date,
                                               std::move(answer->signatures)};
}

#undef TOLVENMARK_SIGNERS_OR_RETURN

}  // namespace tolvenmark::mixnet::bandwidth
