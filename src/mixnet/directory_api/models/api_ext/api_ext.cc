// The endpoint operations and the paging loop.
#include "mixnet/directory_api/models/api_ext/api_ext.h"

#include "common/log.h"
#include "mixnet/directory_api/http.h"

namespace tolvenmark::mixnet::directory_api::zel_api {
namespace {

// Runs the GET behind each endpoint operation and hands back the parsed record or the failure as a
// value. The public coroutines take a description from the endpoint catalogue and pass it to
// traced, which opens a span and awaits call, where the flags of the description pick how the
// request goes out. The whole-listing operations repeat that path in get_all_nodes, with a
// PageWalk choosing each request and judging each page. The client is held by reference across
// suspensions, so it must outlive the awaitable.
template <typename T>
Result<T> call(const Client& client, models::Endpoint endpoint, const DebugSpan* span) {
  // json_only outranks via_get_json: when it is set, both early branches are skipped whatever the
  // other flag holds. Path and query can be moved in either branch because each one returns at
  // once.
  if (!endpoint.json_only && endpoint.via_get_json)
    co_return co_await client.get_json<T>(std::move(endpoint.path), std::move(endpoint.query),
                                          span);
  if (!endpoint.json_only)
    co_return co_await client.get_response<T>(std::move(endpoint.path),
                                              std::move(endpoint.query), span);
  // The request is created and sent in two steps here because its headers have to be changed in
  // between.
  auto request = client.create_request("GET", endpoint.path, endpoint.query, std::nullopt, span);
  if (!request)
    co_return std::unexpected(std::move(request.error()));
  // A client built for the binary format would otherwise ask for a form this
  // response does not have.
  set_header(request->headers, "accept", std::string(content_type(SerializationFormat::kJson)));
  set_header(request->headers, "content-type",
             std::string(content_type(SerializationFormat::kJson)));
  auto response = co_await client.send(std::move(*request));
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  co_return client.parse_response<T>(std::move(*response), false, span);
}

// The operation's span, named after it with its arguments, encloses the request.
template <typename T>
Result<T> traced(const Client& client, models::Endpoint endpoint) {
  // Must come before the move in the next statement, or the name and arguments would be read from
  // a moved-from description.
  const DebugSpan span(DebugSpan::kApiTarget, endpoint.operation, endpoint.span_fields_text());
  // Awaiting here keeps this frame, and with it the span, alive until call has finished. call
  // holds only a pointer to the span, which would dangle if the inner awaitable were returned
  // unawaited.
  co_return co_await call<T>(client, std::move(endpoint), &span);
}

}  // namespace

Result<models::RewardedSetResponse> get_rewarded_set(const Client& client) {
  co_return co_await traced<models::RewardedSetResponse>(client,
                                                         models::endpoints::get_rewarded_set());
}

// Goes through get_rewarded_set, so the span carries that name and not this one.
Result<models::RewardedSetResponse> get_current_rewarded_set(const Client& client) {
  co_return co_await get_rewarded_set(client);
}

Result<models::PaginatedCachedNodesResponseV2> get_basic_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary) {
  // Fetches a single page and follows no further ones; get_all_nodes does that.
  co_return co_await traced<models::PaginatedCachedNodesResponseV2>(
      client, models::endpoints::get_basic_nodes_v2(no_legacy, page, per_page, use_binary));
}

Result<models::PaginatedCachedNodesResponseV2> get_basic_entry_assigned_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary) {
  co_return co_await traced<models::PaginatedCachedNodesResponseV2>(
      client,
      models::endpoints::get_basic_entry_assigned_nodes_v2(no_legacy, page, per_page, use_binary));
}

Result<models::PaginatedCachedNodesResponseV2> get_basic_active_mixing_assigned_nodes_v2(
    const Client& client,
    bool no_legacy,
    std::optional<std::uint32_t> page,
    std::optional<std::uint32_t> per_page,
    bool use_binary) {
  co_return co_await traced<models::PaginatedCachedNodesResponseV2>(
      client, models::endpoints::get_basic_active_mixing_assigned_nodes_v2(no_legacy, page,
                                                                           per_page, use_binary));
}

Result<models::SkimmedNodesWithMetadata> get_all_nodes(const Client& client,
                                                       models::NodeListing listing) {
  // Holds the nodes gathered so far. An error return drops them with this frame, so the caller
  // gets the complete listing or an error, not a partial list.
  models::PageWalk walk(listing);
  for (;;) {
    // Pages are fetched strictly one after another, since accept must judge one before
    // next_request can name the next. Each page gets a span of its own.
    auto page =
        co_await traced<models::PaginatedCachedNodesResponseV2>(client, walk.next_request());
    if (!page)
      co_return std::unexpected(std::move(page.error()));
    auto done = walk.accept(std::move(*page));
    // done is an expected around a bool, so this tests for a failed walk. A successful false means
    // that more pages are needed and lets the loop go round again.
    if (!done)
      co_return std::unexpected(HttpClientError::internal_response_inconsistency(
          client.api_url().as_str(), done.error().message()));
    // Empties the walk into the result, so nothing may use the walk after this.
    if (*done)
      co_return std::move(walk).take();
  }
}

Result<models::SkimmedNodesWithMetadata> get_all_basic_nodes_with_metadata(const Client& client) {
  co_return co_await get_all_nodes(client, models::NodeListing::kAll);
}

Result<models::SkimmedNodesWithMetadata> get_all_basic_entry_assigned_nodes_with_metadata(
    const Client& client) {
  co_return co_await get_all_nodes(client, models::NodeListing::kEntry);
}

Result<models::SkimmedNodesWithMetadata> get_all_basic_active_mixing_assigned_nodes_with_metadata(
    const Client& client) {
  co_return co_await get_all_nodes(client, models::NodeListing::kActiveMixing);
}

Result<models::KeyRotationInfoResponse> get_key_rotation_info(const Client& client) {
  co_return co_await traced<models::KeyRotationInfoResponse>(
      client, models::endpoints::get_key_rotation_info());
}

Result<models::VerificationKeyResponse> master_verification_key(
    const Client& client,
    std::optional<std::uint64_t> epoch_id) {
  // Without an epoch_id the query leaves the parameter out, and the choice of epoch falls to the
  // server.
  co_return co_await traced<models::VerificationKeyResponse>(
      client, models::endpoints::master_verification_key(epoch_id));
}

Result<models::AggregatedCoinIndicesSignatureResponse> global_coin_indices_signatures(
    const Client& client,
    std::optional<std::uint64_t> epoch_id) {
  co_return co_await traced<models::AggregatedCoinIndicesSignatureResponse>(
      client, models::endpoints::global_coin_indices_signatures(epoch_id));
}

Result<models::AggregatedExpirationDateSignatureResponse> global_expiration_date_signatures(
    const Client& client,
    std::optional<models::CalendarDate> expiration_date,
    std::optional<std::uint64_t> epoch_id) {
  // The date and the epoch are independent: either, both or neither may be given.
  co_return co_await traced<models::AggregatedExpirationDateSignatureResponse>(
      client, models::endpoints::global_expiration_date_signatures(expiration_date, epoch_id));
}

}  // namespace tolvenmark::mixnet::directory_api::zel_api
