// Readers of the node listing records.
#include "mixnet/directory_api/models/nodes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "mixnet/directory_api/models/internal/fields.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::CodecError;
using common::CodecReader;
using common::CodecResult;
using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
namespace in = internal;

// T appears only in the return type, so callers have to name it.
template <typename T>
CodecResult<T> fail(CodecError e) {
  return std::unexpected(std::move(e));
}

// Declares var as the whole expected, so the value is then read as *var. It expands to several
// statements and needs a braced block of its own, never the bare body of an if or a loop. The
// return leaves the enclosing function, whose error type must accept the one from expr; JSON and
// binary readers both use it.
#define TRY_READ(var, expr) \
  auto var = (expr);        \
  if (!var)                 \
  return std::unexpected(std::move(var.error()))

// An externally tagged variant in JSON: a name as a string, or an object with the
// name as its single key and the content as its value.
struct TaggedValue {
  // A view that owns nothing, so a TaggedValue must not outlive the JSON it was opened from.
  std::string_view name;
  JsonView name_at;                 // where the name stands, for errors
  std::optional<JsonView> content;  // none for the plain-string form
  // A map with further keys: reported once the first key's content has been read.
  std::optional<JsonError> extra_keys = std::nullopt;
};

// Splits a variant into name and content without judging the name; the caller matches it.
// "Standby" gives a name with no content, and {"Mixnode": {"layer": 2}} gives the name Mixnode
// with the inner object as content.
std::expected<TaggedValue, JsonError> open_tagged(JsonView v, std::string_view expecting) {
  if (v.is_string())
    return TaggedValue{*v.as_string(), v, std::nullopt};
  if (!v.is_object())
    return std::unexpected(v.invalid_type(fmt::format("{} as a string or a map", expecting)));
  // Tested before begin() is used, since an empty object has no first key to read.
  if (v.size() == 0 && v.duplicate_keys().empty()) {
    JsonError e = v.error(JsonError::Kind::kInvalidLength);
    e.length = 0;
    e.expected = "map with a single key";
    return std::unexpected(std::move(e));
  }
  const auto& obj = v.json();
  std::string_view key = obj.begin().key();
  auto content = v.member(key);
  // In the map form, errors about the name are placed at the content's view, which also serves as
  // name_at.
  TaggedValue out{key, *content, content};
  // Repeated keys count towards the length along with the distinct ones, so {"fresh": .., "x": ..}
  // reports length 2. The error is stored and not returned, which lets a fault in the first key's
  // content be reported ahead of it.
  if (v.size() > 1 || !v.duplicate_keys().empty()) {
    JsonError e = v.error(JsonError::Kind::kInvalidLength);
    e.length = v.size() + v.duplicate_keys().size();
    e.expected = "map with a single key";
    out.extra_keys = std::move(e);
  }
  return out;
}

template <typename T>
std::expected<T, JsonError> close_tagged(const TaggedValue& t, std::expected<T, JsonError> read) {
  // An error from the content passes through unchanged. Only a successful read is turned into the
  // stored error, so a map with further keys never yields a value.
  if (read && t.extra_keys)
    return std::unexpected(*t.extra_keys);
  return read;
}

// A variant without content: its plain name, or the name mapped to null.
std::expected<void, JsonError> expect_unit(const TaggedValue& t) {
  // {"Standby": null} passes like "Standby", but {"Standby": {}} fails, even though the object is
  // empty.
  if (t.content && !t.content->is_null())
    return std::unexpected(t.content->invalid_type("unit variant"));
  return {};
}

// Error text only; the accepted names are compared one by one in read_role(), so a spelling added
// there has to be added here too. The same goes for the next constant and read_status().
constexpr std::string_view kRoleSpellings =
    "one of `Mixnode`, `EntryGateway`, `entry`, `gateway`, `ExitGateway`, `exit`, `Standby`, "
    "`Inactive`";
constexpr std::string_view kStatusSpellings = "one of `no-updates`, `fresh`";

// The content may be {"layer": 2} or [2]. The layer is limited only by the range of a u8 here.
std::expected<std::uint8_t, JsonError> mixnode_layer(JsonView v) {
  auto rec = JsonRecord::open(v, {{"layer"}}, RecordForm::kObjectOrArray,
                              "struct variant NodeRole::Mixnode");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto layer = f.required(0, in::u8);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return *layer;
}

std::expected<packets::ed25519::PublicKey, JsonError> ed25519_from_json(JsonView v) {
  auto text = v.as_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  // A string that is not a valid key fails with the key parser's own message, placed at this JSON
  // value. The x25519 reader below works the same way.
  auto key = packets::ed25519::PublicKey::from_base58_string(*text);
  if (!key)
    return std::unexpected(v.custom(key.error().message()));
  return *key;
}

std::expected<packets::x25519::PublicKey, JsonError> x25519_from_json(JsonView v) {
  auto text = v.as_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto key = packets::x25519::PublicKey::from_base58_string(*text);
  if (!key)
    return std::unexpected(v.custom(key.error().message()));
  return *key;
}

constexpr std::string_view kBadIp = "invalid IP address syntax";

std::expected<IpAddress, JsonError> ip_from_json(JsonView v) {
  auto text = v.as_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto ip = IpAddress::parse(*text);
  if (!ip)
    return std::unexpected(v.custom(std::string(kBadIp)));
  return *ip;
}

// Index 0 is followed by 4 bytes and the other index by 16. Whatever is not 0 is read as the long
// form, so the limit of 2 given to read_variant_index() is what keeps other indexes out.
CodecResult<IpAddress> read_ip(CodecReader& r) {
  TRY_READ(index, r.read_variant_index(2));
  if (*index == 0) {
    TRY_READ(o, r.read_array<4>());
    return IpAddress::ipv4(*o);
  }
  TRY_READ(o, r.read_array<16>());
  return IpAddress::ipv6(*o);
}

CodecResult<packets::ed25519::PublicKey> read_ed25519(CodecReader& r) {
  TRY_READ(text, r.read_string());
  // The binary form carries keys as base58 text too, not as raw bytes, so both forms go through
  // the same key parser.
  auto key = packets::ed25519::PublicKey::from_base58_string(*text);
  if (!key)
    return fail<packets::ed25519::PublicKey>(CodecError::custom(key.error().message()));
  return *key;
}

CodecResult<packets::x25519::PublicKey> read_x25519(CodecReader& r) {
  TRY_READ(text, r.read_string());
  auto key = packets::x25519::PublicKey::from_base58_string(*text);
  if (!key)
    return fail<packets::x25519::PublicKey>(CodecError::custom(key.error().message()));
  return *key;
}

CodecResult<std::optional<std::string>> read_optional_string(CodecReader& r) {
  return common::read_optional(r, [](CodecReader& rr) -> CodecResult<std::string> {
    TRY_READ(s, rr.read_string());
    // Makes an owning string out of what the reader returned, so that the record can keep it.
    return std::string(*s);
  });
}

}  // namespace

// --- NodeRole ---

namespace {

// Takes the opened form for matching and the original value v for the error that concerns the
// variant as a whole. Extra keys are not looked at here; the caller settles them with
// close_tagged().
std::expected<NodeRole, JsonError> read_role(JsonView v, const TaggedValue* t) {
  std::string_view n = t->name;
  if (n == "Mixnode") {
    // Mixnode is the one role with content, so the plain string "Mixnode" is refused: it has no
    // layer to read. The other roles are the reverse and accept no content except null.
    if (!t->content)
      return std::unexpected(v.invalid_type("struct variant NodeRole::Mixnode"));
    TRY_READ(layer, mixnode_layer(*t->content));
    return NodeRole::mixnode(*layer);
  }
  std::optional<NodeRole::Kind> kind;
  // Several spellings lead to one kind, so "entry", "gateway" and "EntryGateway" give equal roles
  // and the spelling is not kept.
  if (n == "EntryGateway" || n == "entry" || n == "gateway")
    kind = NodeRole::Kind::EntryGateway;
  else if (n == "ExitGateway" || n == "exit")
    kind = NodeRole::Kind::ExitGateway;
  else if (n == "Standby")
    kind = NodeRole::Kind::Standby;
  else if (n == "Inactive")
    kind = NodeRole::Kind::Inactive;
  // The name is checked before the content, so an unknown role is reported as such whatever it is
  // mapped to.
  if (!kind)
    return std::unexpected(t->name_at.unknown_variant(n, kRoleSpellings));
  if (auto unit = expect_unit(*t); !unit)
    return std::unexpected(std::move(unit.error()));
  // Roles without a layer get 0, here and in from_codec(), so the two forms of one role produce
  // the same value.
  return NodeRole{*kind, 0};
}

}  // namespace

std::expected<NodeRole, JsonError> NodeRole::from_json(JsonView v) {
  TRY_READ(t, open_tagged(v, "enum NodeRole"));
  // The role is read first and the extra keys are judged afterwards, which gives content errors
  // their precedence.
  return close_tagged(*t, read_role(v, &*t));
}

CodecResult<NodeRole> NodeRole::from_codec(CodecReader& r) {
  TRY_READ(index, r.read_variant_index(5));
  // The wire index is cast straight to Kind, so the order of the enumerators is part of the binary
  // format and reordering them would change what decoded roles mean.
  auto kind = static_cast<Kind>(*index);
  // Only Mixnode has a byte after the index. Reading one for another role would consume the start
  // of the next field.
  if (kind != Kind::Mixnode)
    return NodeRole{kind, 0};
  TRY_READ(layer, r.read_u8());
  return NodeRole::mixnode(*layer);
}

// --- DeclaredRolesV1 ---

std::expected<DeclaredRolesV1, JsonError> DeclaredRolesV1::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"mixnode"}, {"entry"}, {"exit_nr"}, {"exit_ipr"}},
                              RecordForm::kObjectOrArray, "struct DeclaredRolesV1");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto mixnode = f.required(0, in::boolean);
  auto entry = f.required(1, in::boolean);
  auto exit_nr = f.required(2, in::boolean);
  auto exit_ipr = f.required(3, in::boolean);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return DeclaredRolesV1{*mixnode, *entry, *exit_nr, *exit_ipr};
}

CodecResult<DeclaredRolesV1> DeclaredRolesV1::from_codec(CodecReader& r) {
  DeclaredRolesV1 out;
  // The order of the pointers is the wire order of the flags. A failed read leaves the whole
  // function, not just the loop, so a partly filled record is never returned.
  for (bool* field : {&out.mixnode, &out.entry, &out.exit_nr, &out.exit_ipr}) {
    TRY_READ(b, r.read_bool());
    *field = *b;
  }
  return out;
}

// --- BasicEntryInformation ---

std::expected<BasicEntryInformation, JsonError> BasicEntryInformation::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"hostname"}, {"ws_port"}, {"wss_port"}},
                              RecordForm::kObjectOrArray, "struct BasicEntryInformation");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // A null or absent hostname is not an error. The outer optional tells whether the read worked
  // and the inner one whether there is a value, so *hostname below is itself an optional string.
  auto hostname = f.optional(0, in::text);
  auto ws_port = f.required(1, in::u16);
  auto wss_port = f.optional(2, in::u16);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return BasicEntryInformation{*hostname, *ws_port, *wss_port};
}

CodecResult<BasicEntryInformation> BasicEntryInformation::from_codec(CodecReader& r) {
  // The optional fields are read in their place even when they hold nothing, because the presence
  // marker has to be consumed before the next field can be read.
  TRY_READ(hostname, read_optional_string(r));
  TRY_READ(ws_port, r.read_u16());
  TRY_READ(wss_port, common::read_optional(r, [](CodecReader& rr) { return rr.read_u16(); }));
  return BasicEntryInformation{*hostname, *ws_port, *wss_port};
}

// --- SkimmedNodeV1 ---

std::expected<SkimmedNodeV1, JsonError> SkimmedNodeV1::from_json(JsonView v) {
  // Index 5 is listed with two names, so the role may come under either key. The reads below refer
  // to fields by position in this list.
  auto rec = JsonRecord::open(v,
                              {{"node_id"},
                               {"ed25519_identity_pubkey"},
                               {"ip_addresses"},
                               {"mix_port"},
                               {"x25519_sphinx_pubkey"},
                               {"role", "epoch_role"},
                               {"supported_roles"},
                               {"entry"},
                               {"performance"}},
                              RecordForm::kObjectOrArray, "struct SkimmedNodeV1");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto node_id = f.required(0, in::u32);
  auto identity = f.required(1, ed25519_from_json);
  // The first bad address fails the list, and with it the node; no address is skipped.
  auto ips = f.required(2, in::list_of(ip_from_json));
  auto mix_port = f.required(3, in::u16);
  auto sphinx = f.required(4, x25519_from_json);
  auto role = f.required(5, NodeRole::from_json);
  // A JSON node without this field gets a default DeclaredRolesV1 and still loads. One that is
  // present but malformed fails the node. The binary reader has no such default and always reads
  // the four flags.
  auto supported = f.defaulted(6, DeclaredRolesV1::from_json, DeclaredRolesV1{});
  auto entry = f.optional(7, BasicEntryInformation::from_json);
  auto performance = f.required(8, Percent::from_json);
  // Every field has been tried by now, even after a failure, because the reader needs all of them
  // to choose the error at the lowest offset.
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return SkimmedNodeV1{*node_id, *identity,  std::move(*ips),   *mix_port,   *sphinx,
                       *role,    *supported, std::move(*entry), *performance};
}

// Follows the order of the JSON field list. A field inserted or moved here shifts all that come
// after it, and the bytes would then be read as the wrong values.
CodecResult<SkimmedNodeV1> SkimmedNodeV1::from_codec(CodecReader& r) {
  TRY_READ(node_id, r.read_u32());
  TRY_READ(identity, read_ed25519(r));
  TRY_READ(ips, common::read_sequence(r, read_ip));
  TRY_READ(mix_port, r.read_u16());
  TRY_READ(sphinx, read_x25519(r));
  TRY_READ(role, NodeRole::from_codec(r));
  TRY_READ(supported, DeclaredRolesV1::from_codec(r));
  TRY_READ(entry, common::read_optional(r, BasicEntryInformation::from_codec));
  TRY_READ(performance, Percent::from_codec(r));
  return SkimmedNodeV1{*node_id, *identity,  std::move(*ips),   *mix_port,   *sphinx,
                       *role,    *supported, std::move(*entry), *performance};
}

// --- TopologyRequestStatus ---

namespace {

std::expected<TopologyRequestStatus, JsonError> read_status(JsonView v, const TaggedValue* t) {
  if (t->name == "no-updates") {
    // "no-updates" may stand alone or be mapped to null; other content is refused.
    if (auto unit = expect_unit(*t); !unit)
      return std::unexpected(std::move(unit.error()));
    return TopologyRequestStatus{TopologyRequestStatus::NoUpdates{}};
  }
  if (t->name == "fresh") {
    // "fresh" has to carry the epoch interval, so the plain string is an error even though its
    // name is known.
    if (!t->content)
      return std::unexpected(v.invalid_type("newtype variant TopologyRequestStatus::Fresh"));
    TRY_READ(interval, Interval::from_json(*t->content));
    return TopologyRequestStatus{*interval};
  }
  return std::unexpected(t->name_at.unknown_variant(t->name, kStatusSpellings));
}

}  // namespace

std::expected<TopologyRequestStatus, JsonError> TopologyRequestStatus::from_json(JsonView v) {
  TRY_READ(t, open_tagged(v, "enum TopologyRequestStatus"));
  return close_tagged(*t, read_status(v, &*t));
}

CodecResult<TopologyRequestStatus> TopologyRequestStatus::from_codec(CodecReader& r) {
  TRY_READ(index, r.read_variant_index(2));
  // Index 0 has nothing after it, while index 1 is followed by a whole Interval.
  if (*index == 0)
    return TopologyRequestStatus{TopologyRequestStatus::NoUpdates{}};
  TRY_READ(interval, Interval::from_codec(r));
  return TopologyRequestStatus{*interval};
}

bool TopologyRequestStatus::same_as(const TopologyRequestStatus& other) const {
  // Has to come before std::get below, which throws when the variant holds another alternative.
  if (value.index() != other.value.index())
    return false;
  if (!is_fresh())
    return true;
  // Uses the interval's own same_as(), so two statuses agree when their epoch start is the same
  // instant written with different offsets.
  return std::get<Interval>(value).same_as(std::get<Interval>(other.value));
}

// --- NodesResponseMetadata ---

std::expected<NodesResponseMetadata, JsonError> NodesResponseMetadata::from_json(JsonView v) {
  auto rec =
      JsonRecord::open(v, {{"status"}, {"absolute_epoch_id"}, {"rotation_id"}, {"refreshed_at"}},
                       RecordForm::kObjectOrArray, "struct NodesResponseMetadata");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // A missing or null status is stored as none. The other three fields are required.
  auto status = f.optional(0, TopologyRequestStatus::from_json);
  auto epoch = f.required(1, in::u32);
  auto rotation = f.required(2, in::u32);
  auto refreshed = f.required(3, lenient_datetime_from_json);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return NodesResponseMetadata{*status, *epoch, *rotation, *refreshed};
}

CodecResult<NodesResponseMetadata> NodesResponseMetadata::from_codec(CodecReader& r) {
  TRY_READ(status, common::read_optional(r, TopologyRequestStatus::from_codec));
  TRY_READ(epoch, r.read_u32());
  TRY_READ(rotation, r.read_u32());
  TRY_READ(refreshed, read_lenient_datetime(r));
  return NodesResponseMetadata{*status, *epoch, *rotation, *refreshed};
}

// refreshed_at is left out on purpose of the comparison: two responses that differ only in refresh
// time count as consistent. The epoch, the rotation and the status have to agree.
bool NodesResponseMetadata::consistency_check(const NodesResponseMetadata& other) const {
  // The presence test comes first, so other.status is dereferenced only when both have a value.
  // Two absent statuses agree.
  bool status_agrees =
      status.has_value() == other.status.has_value() && (!status || status->same_as(*other.status));
  return status_agrees && absolute_epoch_id == other.absolute_epoch_id &&
         rotation_id == other.rotation_id;
}

// --- Pages ---

std::expected<Pagination, JsonError> Pagination::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"total"}, {"page"}, {"size"}}, RecordForm::kObjectOrArray,
                              "struct Pagination");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // total and size are 64-bit while page is 32-bit. The binary reader below uses the same widths,
  // and a change to one of them there would move every later byte.
  auto total = f.required(0, in::u64);
  auto page = f.required(1, in::u32);
  auto size = f.required(2, in::u64);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return Pagination{*total, *page, *size};
}

CodecResult<Pagination> Pagination::from_codec(CodecReader& r) {
  TRY_READ(total, r.read_u64());
  TRY_READ(page, r.read_u32());
  TRY_READ(size, r.read_u64());
  return Pagination{*total, *page, *size};
}

std::expected<PaginatedResponse, JsonError> PaginatedResponse::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"pagination"}, {"data"}}, RecordForm::kObjectOrArray,
                              "struct PaginatedResponse");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto pagination = f.required(0, Pagination::from_json);
  // One unreadable node fails the page as a whole, so a page that decodes has no silently dropped
  // entries.
  auto data = f.required(1, in::list_of(SkimmedNodeV1::from_json));
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return PaginatedResponse{*pagination, std::move(*data)};
}

CodecResult<PaginatedResponse> PaginatedResponse::from_codec(CodecReader& r) {
  TRY_READ(pagination, Pagination::from_codec(r));
  // Nodes are decoded one after another with no way to skip a bad one, so the first failure ends
  // the page here too.
  TRY_READ(data, common::read_sequence(r, SkimmedNodeV1::from_codec));
  return PaginatedResponse{*pagination, std::move(*data)};
}

std::expected<PaginatedCachedNodesResponseV2, JsonError> PaginatedCachedNodesResponseV2::from_json(
    JsonView v) {
  auto rec = JsonRecord::open(v, {{"metadata"}, {"nodes"}}, RecordForm::kObjectOrArray,
                              "struct PaginatedCachedNodesResponseV2");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  // Metadata and nodes are both read before finish(), so with faults in both the one earlier in
  // the body is reported. The binary reader below stops at the first instead.
  auto metadata = f.required(0, NodesResponseMetadata::from_json);
  auto nodes = f.required(1, PaginatedResponse::from_json);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return PaginatedCachedNodesResponseV2{*metadata, std::move(*nodes)};
}

CodecResult<PaginatedCachedNodesResponseV2> PaginatedCachedNodesResponseV2::from_codec(
    CodecReader& r) {
  TRY_READ(metadata, NodesResponseMetadata::from_codec(r));
  TRY_READ(nodes, PaginatedResponse::from_codec(r));
  return PaginatedCachedNodesResponseV2{*metadata, std::move(*nodes)};
}

// --- Filters ---

std::vector<SkimmedNodeV1> filter_by_performance(std::vector<SkimmedNodeV1> nodes,
                                                 std::uint8_t threshold) {
  // The percentage is rounded down before comparing: with a threshold of 80, a performance of
  // 0.799 counts as 79 and is removed, while 0.80 stays. A threshold of 0 keeps every node and one
  // above 100 removes them all. The remaining nodes keep their order.
  std::erase_if(nodes, [threshold](const SkimmedNodeV1& n) {
    return n.performance.round_to_integer() < threshold;
  });
  return nodes;
}

std::vector<SkimmedNodeV1> filter_full_listing(std::vector<SkimmedNodeV1> nodes,
                                               std::uint8_t mix_node_floor,
                                               std::uint8_t gateway_floor) {
  // The lower floor applies to all nodes whatever their role: with floors of 50 and 80, a node at
  // 60 stays even if it is a gateway. No node that meets the floor for its own role is lost, but a
  // caller that needs the stricter one has to filter again.
  return filter_by_performance(std::move(nodes), std::min(mix_node_floor, gateway_floor));
}

}  // namespace tolvenmark::mixnet::directory_api::models
