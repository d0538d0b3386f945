// The endpoint catalogue of the directory and signer APIs: each operation's path
// segments and query pairs in their fixed order, and the walk over a paged node
// listing. Pure values, so the HTTP side only sends what these describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mixnet/directory_api/models/nodes.h"
#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::directory_api::models {

// The wire name of the compact binary format ("output=bincode").
inline constexpr std::string_view kBincodeWireName = "bincode";

struct Endpoint {
  std::string_view operation;  // also the name of its debug span
  std::vector<std::string> path = {};
  std::vector<std::pair<std::string, std::string>> query = {};  // in sending order
  // The response has no binary form: ask for JSON whatever the client prefers.
  bool json_only = false;
  // The operation's arguments in their debug form, for the span.
  std::vector<std::pair<std::string_view, std::string>> span_fields = {};
  // The typed GET that fetches it: get_json, or get_response for the node listings.
  bool via_get_json = true;

  // "no_legacy=false page=Some(2) ...", the debug span's fields.
  std::string span_fields_text() const;
  // "get_basic_nodes_v2{no_legacy=false page=Some(2) ...}"; the bare name when
  // there are no fields.
  std::string span_text() const;
};

namespace endpoints {

Endpoint get_rewarded_set();
Endpoint get_basic_nodes_v2(bool no_legacy,
                            std::optional<std::uint32_t> page,
                            std::optional<std::uint32_t> per_page,
                            bool use_binary);
Endpoint get_basic_entry_assigned_nodes_v2(bool no_legacy,
                                           std::optional<std::uint32_t> page,
                                           std::optional<std::uint32_t> per_page,
                                           bool use_binary);
Endpoint get_basic_active_mixing_assigned_nodes_v2(bool no_legacy,
                                                   std::optional<std::uint32_t> page,
                                                   std::optional<std::uint32_t> per_page,
                                                   bool use_binary);
Endpoint get_key_rotation_info();
Endpoint master_verification_key(std::optional<std::uint64_t> epoch_id);
Endpoint global_coin_indices_signatures(std::optional<std::uint64_t> epoch_id);
Endpoint global_expiration_date_signatures(std::optional<CalendarDate> expiration_date,
                                           std::optional<std::uint64_t> epoch_id);

}  // namespace endpoints

// The three listings that are walked whole.
enum class NodeListing {
  kAll,           // get_all_basic_nodes_with_metadata, asked for in binary
  kEntry,         // get_all_basic_entry_assigned_nodes_with_metadata
  kActiveMixing,  // get_all_basic_active_mixing_assigned_nodes_with_metadata
};

struct PagingError {
  enum class Kind {
    kInconsistentMetadata,  // a later page was cut from another state
    kEmptyPage,             // a later page brought nothing before the total was reached
    kTooManyPages,          // the walk reached kMaxPages
  };
  Kind kind;
  std::uint32_t page = 0;

  // The details of the directory client's data-inconsistency error:
  // "Inconsistent paged metadata" for the first kind.
  std::string message() const;
};

// One walk over a listing, page 0 first and one page at a time. Feed each page
// that next_request() asked for to accept(); once it says done, take() the result.
// A server whose later pages never reach the announced total cannot keep the walk
// going: an empty page that leaves the total unreached ends it, and so does kMaxPages.
class PageWalk {
 public:
  static constexpr std::uint32_t kMaxPages = 10'000;

  explicit PageWalk(NodeListing listing) : listing_(listing) {}

  Endpoint next_request() const;
  std::uint32_t next_page() const { return next_page_; }
  // True when the listing is complete.
  std::expected<bool, PagingError> accept(PaginatedCachedNodesResponseV2 page);
  SkimmedNodesWithMetadata take() && { return std::move(result_); }

 private:
  NodeListing listing_;
  std::uint32_t next_page_ = 0;
  SkimmedNodesWithMetadata result_;
};

}  // namespace tolvenmark::mixnet::directory_api::models
