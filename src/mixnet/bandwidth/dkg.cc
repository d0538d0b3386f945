// The key-generation contract's query message and its share records.
#include "mixnet/bandwidth/dkg.h"

#include <nlohmann/json.hpp>

namespace tolvenmark::mixnet::bandwidth::dkg {
namespace {

using Json = nlohmann::ordered_json;
using common::JsonError;
using common::JsonView;

// Writes an absent value as an explicit null, so the key stays in the message. Both arms build a
// `Json` because the conditional needs one common type.
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A message without fields still needs an empty object as its body, giving `{"get_state":{}}`. A
// default-constructed `Json` would print null instead.
Json fields(const msg::GetState&) {
  return Json::object();
}
Json fields(const msg::GetCurrentEpochState&) {
  return Json::object();
}
Json fields(const msg::GetEpochStateAtHeight& m) {
  // The outer braces hold a list of pairs, which the library turns into an object. With a single
  // pair of braces, height 5 would become the array `["height",5]`.
  return {{"height", m.height}};
}
Json fields(const msg::GetCurrentEpochThreshold&) {
  return Json::object();
}
Json fields(const msg::GetEpochThreshold& m) {
  return {{"epoch_id", m.epoch_id}};
}
Json fields(const msg::CanAdvanceState&) {
  return Json::object();
}
Json fields(const msg::GetRegisteredDealer& m) {
  return {{"dealer_address", m.dealer_address}, {"epoch_id", opt(m.epoch_id)}};
}
Json fields(const msg::GetDealerDetails& m) {
  return {{"dealer_address", m.dealer_address}};
}
// Shared by the messages that page within one epoch; `M` must have all three members. With epoch 7
// and neither option set, the body is `{"epoch_id":7,"limit":null,"start_after":null}`.
template <typename M>
Json epoch_page(const M& m) {
  return {{"epoch_id", m.epoch_id}, {"limit", opt(m.limit)}, {"start_after", opt(m.start_after)}};
}
Json fields(const msg::GetEpochDealersAddresses& m) {
  return epoch_page(m);
}
Json fields(const msg::GetEpochDealers& m) {
  return epoch_page(m);
}
// Has no epoch to send, so it cannot go through `epoch_page`, which would require an `epoch_id`
// member.
Json fields(const msg::GetCurrentDealers& m) {
  return {{"limit", opt(m.limit)}, {"start_after", opt(m.start_after)}};
}
Json fields(const msg::GetDealerIndices& m) {
  return {{"limit", opt(m.limit)}, {"start_after", opt(m.start_after)}};
}
template <typename M>
Json dealing(const M& m) {
  return {{"epoch_id", m.epoch_id}, {"dealer", m.dealer}, {"dealing_index", m.dealing_index}};
}
Json fields(const msg::GetDealingsMetadata& m) {
  return dealing(m);
}
Json fields(const msg::GetDealerDealingsStatus& m) {
  return {{"epoch_id", m.epoch_id}, {"dealer", m.dealer}};
}
Json fields(const msg::GetDealingStatus& m) {
  return dealing(m);
}
// Extends the `dealing` body. Since `ordered_json` keeps insertion order, `chunk_index` comes
// last, as in `{"epoch_id":3,"dealer":"d","dealing_index":1,"chunk_index":0}`.
template <typename M>
Json chunk(const M& m) {
  Json out = dealing(m);
  out["chunk_index"] = m.chunk_index;
  return out;
}
Json fields(const msg::GetDealingChunkStatus& m) {
  return chunk(m);
}
Json fields(const msg::GetDealingChunk& m) {
  return chunk(m);
}
Json fields(const msg::GetVerificationKey& m) {
  return {{"epoch_id", m.epoch_id}, {"owner", m.owner}};
}
Json fields(const msg::GetVerificationKeys& m) {
  return epoch_page(m);
}
Json fields(const msg::GetCw2ContractVersion&) {
  return Json::object();
}

// In declaration order of the variant.
constexpr const char* kTags[] = {
    "get_state",
    "get_current_epoch_state",
    "get_epoch_state_at_height",
    "get_current_epoch_threshold",
    "get_epoch_threshold",
    "can_advance_state",
    "get_registered_dealer",
    "get_dealer_details",
    "get_epoch_dealers_addresses",
    "get_epoch_dealers",
    "get_current_dealers",
    "get_dealer_indices",
    "get_dealings_metadata",
    "get_dealer_dealings_status",
    "get_dealing_status",
    "get_dealing_chunk_status",
    "get_dealing_chunk",
    "get_verification_key",
    "get_verification_keys",
    "get_cw2_contract_version",
};
// Catches a message added to the variant without a tag, or the reverse. It compares counts only,
// so two swapped tags would still compile and send the wrong name.
static_assert(std::size(kTags) == std::variant_size_v<decltype(QueryMsg::value)>);

// Reads one required field. `i` is the position in the name list given to `JsonRecord::open`, so
// reordering that list means renumbering the calls. A missing field and a value the reader rejects
// both come back as the error.
template <typename T>
std::expected<T, JsonError> field(const common::JsonRecord& rec,
                                  std::size_t i,
                                  std::expected<T, JsonError> (*read)(JsonView)) {
  auto v = rec.require(i);
  if (!v)
    return std::unexpected(v.error());
  return read(*v);
}

// Builds an owning string, so the decoded record does not depend on the parsed document staying
// alive.
std::expected<std::string, JsonError> read_string(JsonView v) {
  auto s = v.as_string();
  if (!s)
    return std::unexpected(s.error());
  return std::string(*s);
}
std::expected<std::uint64_t, JsonError> read_u64(JsonView v) {
  return v.as_u64();
}
std::expected<bool, JsonError> read_bool(JsonView v) {
  return v.as_bool();
}

}  // namespace

// Produces an object with a single key, the tag, whose value is the message body.
// `GetEpochThreshold` with epoch 7 is alternative 4, so the text is
// `{"get_epoch_threshold":{"epoch_id":7}}`.
std::string QueryMsg::to_json() const {
  Json out = Json::object();
  // The index picks the tag while overload resolution picks the body, so a new message needs its
  // `fields` overload and a tag at the matching position.
  out[kTags[value.index()]] = std::visit([](const auto& m) { return fields(m); }, value);
  return out.dump();
}

// All six fields are required. They are read in list order and the first failure is returned, so a
// partly filled share never reaches the caller.
std::expected<ContractVKShare, JsonError> ContractVKShare::from_json(JsonView v) {
  auto rec = common::JsonRecord::open(
      v,
      {{"share"}, {"announce_address"}, {"node_index"}, {"owner"}, {"epoch_id"}, {"verified"}},
      common::RecordForm::kObjectOrArray, "struct ContractVKShare");
  if (!rec)
    return std::unexpected(rec.error());
  ContractVKShare out;
  auto share = field<std::string>(*rec, 0, read_string);
  if (!share)
    return std::unexpected(share.error());
  out.share = std::move(*share);
  auto announce = field<std::string>(*rec, 1, read_string);
  if (!announce)
    return std::unexpected(announce.error());
  out.announce_address = std::move(*announce);
  auto index = field<std::uint64_t>(*rec, 2, read_u64);
  if (!index)
    return std::unexpected(index.error());
  out.node_index = *index;
  auto owner = field<std::string>(*rec, 3, read_string);
  if (!owner)
    return std::unexpected(owner.error());
  out.owner = std::move(*owner);
  auto epoch = field<std::uint64_t>(*rec, 4, read_u64);
  if (!epoch)
    return std::unexpected(epoch.error());
  out.epoch_id = *epoch;
  auto verified = field<bool>(*rec, 5, read_bool);
  if (!verified)
    return std::unexpected(verified.error());
  out.verified = *verified;
  return out;
}

// Decodes one page as a whole: a single bad share fails the page instead of being skipped. An
// empty `shares` array is valid and gives an empty vector.
std::expected<PagedVKSharesResponse, JsonError> PagedVKSharesResponse::from_json(JsonView v) {
  auto rec =
      common::JsonRecord::open(v, {{"shares"}, {"per_page"}, {"start_next_after"}},
                               common::RecordForm::kObjectOrArray, "struct PagedVKSharesResponse");
  if (!rec)
    return std::unexpected(rec.error());
  PagedVKSharesResponse out;
  auto shares = rec->require(0);
  if (!shares)
    return std::unexpected(shares.error());
  // The type is checked before `size` and `element` are used, so an object or a string here gives
  // a type error.
  if (!shares->is_array())
    return std::unexpected(shares->invalid_type("a sequence"));
  out.shares.reserve(shares->size());
  for (std::size_t i = 0; i < shares->size(); ++i) {
    auto share = ContractVKShare::from_json(shares->element(i));
    if (!share)
      return std::unexpected(share.error());
    out.shares.push_back(std::move(*share));
  }
  auto per_page = field<std::uint64_t>(*rec, 1, read_u64);
  if (!per_page)
    return std::unexpected(per_page.error());
  out.per_page = *per_page;
  // Two layers are unwrapped here: the outer one carries a read error, the inner one tells whether
  // there is a value. Without a value, `start_next_after` keeps its default and decoding still
  // succeeds.
  auto next = rec->optional(2);
  if (!next)
    return std::unexpected(next.error());
  if (*next) {
    // The first dereference removes the expected, the second the optional.
    auto text = read_string(**next);
    if (!text)
      return std::unexpected(text.error());
    out.start_next_after = std::move(*text);
  }
  return out;
}

// `doc` is local and ends with this call, which works because the returned page holds its own
// copies of the strings. Parse errors and decoding errors leave through the same error type.
std::expected<PagedVKSharesResponse, JsonError> read_page(common::ByteSpan bytes) {
  auto doc = common::JsonDocument::parse(bytes, {.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(doc.error());
  return PagedVKSharesResponse::from_json(doc->root());
}

}  // namespace tolvenmark::mixnet::bandwidth::dkg
