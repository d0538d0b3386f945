// The key-generation contract's query message and the share records read from
// its answers, and the signer-set query that the signer-client cache relies on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_reader.h"
#include "mixnet/bandwidth/chain_errors.h"

namespace tolvenmark::mixnet::bandwidth::dkg {

// One variant per query of the contract; each writes {"<tag>":{<fields in order>}}
// with absent optional fields as null.
namespace msg {
struct GetState {};
struct GetCurrentEpochState {};
struct GetEpochStateAtHeight {
  std::uint64_t height = 0;
};
struct GetCurrentEpochThreshold {};
struct GetEpochThreshold {
  std::uint64_t epoch_id = 0;
};
struct CanAdvanceState {};
struct GetRegisteredDealer {
  std::string dealer_address;
  std::optional<std::uint64_t> epoch_id;
};
struct GetDealerDetails {
  std::string dealer_address;
};
struct GetEpochDealersAddresses {
  std::uint64_t epoch_id = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> start_after;
};
struct GetEpochDealers {
  std::uint64_t epoch_id = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> start_after;
};
struct GetCurrentDealers {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> start_after;
};
struct GetDealerIndices {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> start_after;
};
struct GetDealingsMetadata {
  std::uint64_t epoch_id = 0;
  std::string dealer;
  std::uint32_t dealing_index = 0;
};
struct GetDealerDealingsStatus {
  std::uint64_t epoch_id = 0;
  std::string dealer;
};
struct GetDealingStatus {
  std::uint64_t epoch_id = 0;
  std::string dealer;
  std::uint32_t dealing_index = 0;
};
struct GetDealingChunkStatus {
  std::uint64_t epoch_id = 0;
  std::string dealer;
  std::uint32_t dealing_index = 0;
  std::uint16_t chunk_index = 0;
};
struct GetDealingChunk {
  std::uint64_t epoch_id = 0;
  std::string dealer;
  std::uint32_t dealing_index = 0;
  std::uint16_t chunk_index = 0;
};
struct GetVerificationKey {
  std::uint64_t epoch_id = 0;
  std::string owner;
};
struct GetVerificationKeys {
  std::uint64_t epoch_id = 0;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> start_after;
};
struct GetCw2ContractVersion {};
}  // namespace msg

struct QueryMsg {
  std::variant<msg::GetState,
               msg::GetCurrentEpochState,
               msg::GetEpochStateAtHeight,
               msg::GetCurrentEpochThreshold,
               msg::GetEpochThreshold,
               msg::CanAdvanceState,
               msg::GetRegisteredDealer,
               msg::GetDealerDetails,
               msg::GetEpochDealersAddresses,
               msg::GetEpochDealers,
               msg::GetCurrentDealers,
               msg::GetDealerIndices,
               msg::GetDealingsMetadata,
               msg::GetDealerDealingsStatus,
               msg::GetDealingStatus,
               msg::GetDealingChunkStatus,
               msg::GetDealingChunk,
               msg::GetVerificationKey,
               msg::GetVerificationKeys,
               msg::GetCw2ContractVersion>
      value;

  // Compact JSON, no white space.
  std::string to_json() const;
};

struct ContractVKShare {
  std::string share;             // base58 partial verification key
  std::string announce_address;  // the signer's credential API
  std::uint64_t node_index = 0;
  std::string owner;  // bech32 account address
  std::uint64_t epoch_id = 0;
  bool verified = false;

  // Object (any key order, unknown keys skipped) or a 6-element array.
  static std::expected<ContractVKShare, common::JsonError> from_json(common::JsonView v);
  friend bool operator==(const ContractVKShare&, const ContractVKShare&) = default;
};

struct PagedVKSharesResponse {
  std::vector<ContractVKShare> shares;
  std::uint64_t per_page = 0;  // read, never used
  // More shares follow when set; a missing key reads as none.
  std::optional<std::string> start_next_after;

  static std::expected<PagedVKSharesResponse, common::JsonError> from_json(common::JsonView v);
};

// Reads a page from the contract's answer bytes: one JSON value, only white space
// after it; duplicate record fields refused.
std::expected<PagedVKSharesResponse, common::JsonError> read_page(common::ByteSpan bytes);

// The page walk stops at this many pages: a signer set holds tens of shares.
inline constexpr std::size_t kMaxVerificationKeyPages = 1000;

// The signer set of an epoch, as the signer-client cache asks for it.
class PagedDkgQueryClient {
 public:
  virtual ~PagedDkgQueryClient() = default;
  // Every page from the first to the one without a continuation key, shares in
  // page order; any failing page fails the whole list.
  virtual boost::asio::awaitable<std::expected<std::vector<ContractVKShare>, OrudError>>
  get_all_verification_key_shares(std::uint64_t epoch_id) const = 0;
};

}  // namespace tolvenmark::mixnet::bandwidth::dkg
