// The endpoint catalogue and the paged-listing walk.
#include "mixnet/directory_api/models/endpoints.h"

#include <fmt/format.h>

namespace tolvenmark::mixnet::directory_api::models {
namespace {

// Describes each GET as plain data and assembles paged listings, without doing any network work
// itself. The functions in endpoints fill an Endpoint with path, query and flags, plus span fields
// that record the arguments for tracing. PageWalk builds on them: next_request names the page
// wanted, the caller fetches it, and accept stores it and says whether the listing is complete.
// The two must alternate, because both rely on next_page_, which only accept advances.
template <typename T>
std::string debug(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// As a non-template, this overload wins over the template above for dates, which are therefore
// written by to_string and not handed to fmt.
std::string debug(const std::optional<CalendarDate>& v) {
  return v ? fmt::format("Some({})", v->to_string()) : std::string("None");
}

std::string debug(bool v) {
  return v ? "true" : "false";
}

// Shared builder for the three skimmed node listings, which differ only in operation name and
// path.
Endpoint node_page(std::string_view operation,
                   std::vector<std::string> path,
                   bool no_legacy,
                   std::optional<std::uint32_t> page,
                   std::optional<std::uint32_t> per_page,
                   bool use_binary) {
  Endpoint e{.operation = operation, .path = std::move(path)};
  if (no_legacy)
    e.query.emplace_back("no_legacy", "true");
  // Tests presence, not value: page 0 is sent as page=0, while nullopt sends nothing.
  if (page)
    e.query.emplace_back("page", fmt::format("{}", *page));
  if (per_page)
    e.query.emplace_back("per_page", fmt::format("{}", *per_page));
  if (use_binary)
    e.query.emplace_back("output", std::string(kBincodeWireName));
  // Unlike the query, the span lists every argument, including absent and false ones, so a trace
  // shows what the caller passed.
  e.span_fields = {{"no_legacy", debug(no_legacy)},
                   {"page", debug(page)},
                   {"per_page", debug(per_page)},
                   {"use_binary", debug(use_binary)}};
  // Steers call to get_response in place of get_json, as these listings may be asked for in binary
  // through the output parameter.
  e.via_get_json = false;
  return e;
}

}  // namespace

// Joins the fields with single spaces and no trailing one, for example "no_legacy=false
// page=Some(0) per_page=None use_binary=true".
std::string Endpoint::span_fields_text() const {
  std::string out;
  for (std::size_t i = 0; i < span_fields.size(); ++i) {
    if (i > 0)
      out += " ";
    out += fmt::format("{}={}", span_fields[i].first, span_fields[i].second);
  }
  return out;
}

std::string Endpoint::span_text() const {
  const std::string fields = span_fields_text();
  if (fields.empty())
    return std::string(operation);
  // The doubled braces are fmt escapes for literal ones, so epoch 5 gives
  // "master_verification_key{epoch_id=Some(5)}".
  return fmt::format("{}{{{}}}", operation, fields);
}

namespace endpoints {

Endpoint get_rewarded_set() {
  return Endpoint{.operation = "get_rewarded_set", .path = {"v1", "zel-nodes", "rewarded-set"}};
}

Endpoint get_basic_nodes_v2(bool no_legacy,
                            std::optional<std::uint32_t> page,
                            std::optional<std::uint32_t> per_page,
                            bool use_binary) {
  return node_page("get_basic_nodes_v2", {"v2", "unstable", "zel-nodes", "skimmed"}, no_legacy,
                   page, per_page, use_binary);
}

Endpoint get_basic_entry_assigned_nodes_v2(bool no_legacy,
                                           std::optional<std::uint32_t> page,
                                           std::optional<std::uint32_t> per_page,
                                           bool use_binary) {
  return node_page("get_basic_entry_assigned_nodes_v2",
                   {"v2", "unstable", "zel-nodes", "skimmed", "entry-gateways"}, no_legacy, page,
                   per_page, use_binary);
}

Endpoint get_basic_active_mixing_assigned_nodes_v2(bool no_legacy,
                                                   std::optional<std::uint32_t> page,
                                                   std::optional<std::uint32_t> per_page,
                                                   bool use_binary) {
  return node_page("get_basic_active_mixing_assigned_nodes_v2",
                   {"v2", "unstable", "zel-nodes", "skimmed", "mixnodes", "active"}, no_legacy,
                   page, per_page, use_binary);
}

Endpoint get_key_rotation_info() {
  // The record has no binary form, so a client that prefers binary would fail
  // here on every call.
  return Endpoint{.operation = "get_key_rotation_info",
                  .path = {"v1", "epoch", "key-rotation-info"},
                  .json_only = true};
}

Endpoint master_verification_key(std::optional<std::uint64_t> epoch_id) {
  Endpoint e{.operation = "master_verification_key",
             .path = {"v1", "ecash", "master-verification-key"}};
  if (epoch_id)
    e.query.emplace_back("epoch_id", fmt::format("{}", *epoch_id));
  // Recorded even when no epoch was given; the field then reads None while the query has no
  // epoch_id at all.
  e.span_fields = {{"epoch_id", debug(epoch_id)}};
  return e;
}

Endpoint global_coin_indices_signatures(std::optional<std::uint64_t> epoch_id) {
  Endpoint e{.operation = "global_coin_indices_signatures",
             .path = {"v1", "ecash", "aggregated-coin-indices-signatures"}};
  if (epoch_id)
    e.query.emplace_back("epoch_id", fmt::format("{}", *epoch_id));
  e.span_fields = {{"epoch_id", debug(epoch_id)}};
  return e;
}

Endpoint global_expiration_date_signatures(std::optional<CalendarDate> expiration_date,
                                           std::optional<std::uint64_t> epoch_id) {
  Endpoint e{.operation = "global_expiration_date_signatures",
             .path = {"v1", "ecash", "aggregated-expiration-date-signatures"}};
  if (expiration_date)
    e.query.emplace_back("expiration_date", expiration_date->to_string());
  if (epoch_id)
    e.query.emplace_back("epoch_id", fmt::format("{}", *epoch_id));
  e.span_fields = {{"expiration_date", debug(expiration_date)}, {"epoch_id", debug(epoch_id)}};
  return e;
}

}  // namespace endpoints

// Only the empty-page text uses the page number, which counts from 0.
std::string PagingError::message() const {
  switch (kind) {
    case Kind::kInconsistentMetadata:
      return "Inconsistent paged metadata";
    case Kind::kEmptyPage:
      return fmt::format("page {} of a paged listing was empty before its announced total", page);
    case Kind::kTooManyPages:
      return fmt::format("paged listing did not end within {} pages", PageWalk::kMaxPages);
  }
  // Reached only when kind matches none of the cases above.
  return "paged listing failed";
}

// Changes no state, so repeated calls name the same page until accept moves on. per_page is left
// to the server, and only the full listing asks for the binary form.
Endpoint PageWalk::next_request() const {
  switch (listing_) {
    case NodeListing::kAll:
      return endpoints::get_basic_nodes_v2(false, next_page_, std::nullopt, true);
    case NodeListing::kEntry:
      return endpoints::get_basic_entry_assigned_nodes_v2(false, next_page_, std::nullopt, false);
    case NodeListing::kActiveMixing:
      return endpoints::get_basic_active_mixing_assigned_nodes_v2(false, next_page_, std::nullopt,
                                                                  false);
  }
  return endpoints::get_basic_nodes_v2(false, next_page_, std::nullopt, true);
}

// Returns true when the listing is complete, false when another page is needed. The page number
// comes from next_page_, not from the response, so pages must be handed in in the order requested.
// With a total of 250 and pages of 100, 100 and 50 nodes, the running sizes 100 and 200 give false
// and 250 gives true.
std::expected<bool, PagingError> PageWalk::accept(PaginatedCachedNodesResponseV2 page) {
  const std::uint32_t number = next_page_;
  const std::uint64_t total = page.nodes.pagination.total;
  if (number == 0) {
    // Page 0 sets the metadata that later pages are checked against. An empty page 0 with a total
    // of 0 completes the walk at once.
    result_.nodes = std::move(page.nodes.data);
    result_.metadata = std::move(page.metadata);
    // The first page ends the walk only when it holds exactly the total.
    if (result_.nodes.size() == total)
      return true;
  } else {
    // Checked before any node is appended, so nodes from a differing state do not get into the
    // result.
    if (!page.metadata.consistency_check(result_.metadata))
      return std::unexpected(PagingError{PagingError::Kind::kInconsistentMetadata, number});
    const bool empty = page.nodes.data.empty();
    for (auto& node : page.nodes.data)
      result_.nodes.push_back(std::move(node));
    // Compared with the total announced by this page, not the one from page 0. Since this precedes
    // the empty-page test, an empty page is accepted if the total is already reached.
    if (result_.nodes.size() >= total)
      return true;
    // Only a page that brings nothing while the total is still unreached ends the
    // walk with an error.
    if (empty)
      return std::unexpected(PagingError{PagingError::Kind::kEmptyPage, number});
  }
  // Pages 0 to kMaxPages - 1 may be requested. The test comes after the completion checks, so the
  // last permitted page can still finish the listing, and a total that is never reached cannot
  // keep the caller looping.
  if (number + 1 >= kMaxPages)
    return std::unexpected(PagingError{PagingError::Kind::kTooManyPages, number});
  next_page_ = number + 1;
  return false;
}

}  // namespace tolvenmark::mixnet::directory_api::models
