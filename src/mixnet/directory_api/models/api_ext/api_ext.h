// The endpoint operations of the directory and signer APIs on a Client: one GET
// each, built from the endpoint catalogue, and the walks over the paged node
// listings. Each gives its record or the request's HttpClientError.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/error.h"
#include "mixnet/directory_api/models/models.h"

namespace tolvenmark::mixnet::directory_api::zel_api {

template <typename T>
using Result = boost::asio::awaitable<std::expected<T, HttpClientError>>;

Result<models::RewardedSetResponse> get_rewarded_set(const Client& client);
// The same call, for the topology provider.
Result<models::RewardedSetResponse> get_current_rewarded_set(const Client& client);

Result<models::PaginatedCachedNodesResponseV2> get_basic_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary);
Result<models::PaginatedCachedNodesResponseV2> get_basic_entry_assigned_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary);
Result<models::PaginatedCachedNodesResponseV2> get_basic_active_mixing_assigned_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary);

// Every page of a listing, or the first failure; a later page cut from another
// state fails with InternalResponseInconsistency "Inconsistent paged metadata".
Result<models::SkimmedNodesWithMetadata> get_all_basic_nodes_with_metadata(const Client& client);
Result<models::SkimmedNodesWithMetadata> get_all_basic_entry_assigned_nodes_with_metadata(
    const Client& client);
Result<models::SkimmedNodesWithMetadata> get_all_basic_active_mixing_assigned_nodes_with_metadata(
    const Client& client);
Result<models::SkimmedNodesWithMetadata> get_all_nodes(const Client& client,
                                                       models::NodeListing listing);

// Always asks for JSON: the record has no binary form.
Result<models::KeyRotationInfoResponse> get_key_rotation_info(const Client& client);

Result<models::VerificationKeyResponse> master_verification_key(
    const Client& client,
    std::optional<std::uint64_t> epoch_id);
Result<models::AggregatedCoinIndicesSignatureResponse> global_coin_indices_signatures(
    const Client& client,
    std::optional<std::uint64_t> epoch_id);
Result<models::AggregatedExpirationDateSignatureResponse> global_expiration_date_signatures(
    const Client& client,
    std::optional<models::CalendarDate> expiration_date,
    std::optional<std::uint64_t> epoch_id);

}  // namespace tolvenmark::mixnet::directory_api::zel_api
