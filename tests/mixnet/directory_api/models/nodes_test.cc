// Node listing records: the JSON object and positional forms, variant spellings,
// the binary layout, the metadata check and the performance filter.
#include "mixnet/directory_api/models/nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/codec.h"
#include "mixnet/directory_api/models/models.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonError;
using Json = nlohmann::ordered_json;
using Kind = JsonError::Kind;
using ::testing::HasSubstr;

// Deriving the key from a private key gives a real public key for the reader to accept. The seed
// is fixed, so repeated calls return the same text and tests can compare against a new call.
std::string identity_text() {
  crypto::Array<32> seed{};
  seed[0] = 7;
  return packets::ed25519::PrivateKey(seed).public_key().to_base58_string();
}

// The bytes are used directly as the public key, with no private key behind them, and are fixed
// for the same reason as the identity seed.
std::string sphinx_text() {
  crypto::Array<32> bytes{};
  bytes[0] = 9;
  return packets::x25519::PublicKey(bytes).to_base58_string();
}

// The valid node that the JSON tests copy and then edit. Json is the ordered variant, so keys stay
// in the order written here. PositionalForm builds its array from that order, which must therefore
// match the record's positional order.
Json node_json() {
  return Json{
      {"node_id", 42},
      {"ed25519_identity_pubkey", identity_text()},
      {"ip_addresses", {"1.2.3.4", "2001:db8::1"}},
      {"mix_port", 1789},
      {"x25519_sphinx_pubkey", sphinx_text()},
      {"role", "EntryGateway"},
      {"supported_roles",
       {{"mixnode", false}, {"entry", true}, {"exit_nr", true}, {"exit_ipr", false}}},
      {"entry", {{"hostname", "gw.example"}, {"ws_port", 9000}, {"wss_port", 9001}}},
      {"performance", "0.95"},
  };
}

Json metadata_json() {
  return Json{{"status", "no-updates"},
              {"absolute_epoch_id", 120},
              {"rotation_id", 5},
              {"refreshed_at", "2024-05-01T09:30:00Z"}};
}

// A consistent interval: 3 * 720 + 120 = 2280 elapsed epochs. Its current epoch id is also the
// absolute_epoch_id used in metadata_json.
Json interval_json() {
  return Json{{"id", 3},
              {"epochs_in_interval", 720},
              {"current_epoch_start", "2024-05-01T09:00:00Z"},
              {"current_epoch_id", 120},
              {"epoch_length", {{"secs", 3600}, {"nanos", 0}}},
              {"total_elapsed_epochs", 2280}};
}

// Goes through text, so the parser and the record reader are both exercised.
std::expected<SkimmedNodeV1, JsonError> read_node(const Json& j) {
  return decode_json<SkimmedNodeV1>(j.dump());
}

TEST(SkimmedNodeV1, ReadsEveryField) {
  auto node = read_node(node_json());
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->node_id, 42u);
  EXPECT_EQ(node->ed25519_identity_pubkey.to_base58_string(), identity_text());
  ASSERT_EQ(node->ip_addresses.size(), 2u);
  EXPECT_EQ(node->ip_addresses[0].to_string(), "1.2.3.4");
  EXPECT_EQ(node->ip_addresses[1].to_string(), "2001:db8::1");
  EXPECT_EQ(node->mix_port, 1789);
  EXPECT_EQ(node->x25519_sphinx_pubkey.to_base58_string(), sphinx_text());
  EXPECT_EQ(node->role.kind, NodeRole::Kind::EntryGateway);
  // The flags stand in the order mixnode, entry, exit_nr, exit_ipr.
  EXPECT_EQ(node->supported_roles, (DeclaredRolesV1{false, true, true, false}));
  EXPECT_EQ(node->entry, (BasicEntryInformation{"gw.example", 9000, 9001}));
  EXPECT_EQ(node->performance.to_string(), "0.95");
}

// Each case edits the good node; `error` empty means it must still read.
TEST(SkimmedNodeV1, ObjectFormCases) {
  struct Case {
    const char* name;
    // Receives its own copy of the good node, so edits do not add up from case to case.
    std::function<void(Json&)> edit;
    std::string error;  // a piece of the message; "*" any failure
  };
  // The rows separate fields that may be absent from those that may not. Without supported_roles
  // the node still reads, but once the object is there each of its four flags is needed. role and
  // epoch_role are two spellings of one field, so giving both is a duplicate reported as `role`.
  // Integers out of range are invalid values, while a fraction in an integer field is an invalid
  // type.
  const Case cases[] = {
      {"unknown keys skipped",
       [](Json& j) {
         j["extra"] = {{"deep", {1, 2, 3}}};
       },
       ""},
      {"epoch_role spelling",
       [](Json& j) {
         // The old spelling has to go first, or the pair would be refused as a duplicate.
         j.erase("role");
         j["epoch_role"] = "exit";
       },
       ""},
      {"role and epoch_role", [](Json& j) { j["epoch_role"] = "exit"; }, "duplicate field `role`"},
      {"no role", [](Json& j) { j.erase("role"); }, "missing field `role`"},
      {"no supported_roles", [](Json& j) { j.erase("supported_roles"); }, ""},
      {"no entry", [](Json& j) { j.erase("entry"); }, ""},
      {"null entry", [](Json& j) { j["entry"] = nullptr; }, ""},
      {"no performance", [](Json& j) { j.erase("performance"); }, "missing field `performance`"},
      {"performance as a number", [](Json& j) { j["performance"] = 0.5; }, "invalid type"},
      {"performance of 1", [](Json& j) { j["performance"] = "1"; }, ""},
      {"performance of 1.0", [](Json& j) { j["performance"] = "1.0"; }, ""},
      {"performance one step above 1", [](Json& j) { j["performance"] = "1.000000000000000001"; },
       "provided decimal percent is larger than 100%"},
      {"performance 1.0001", [](Json& j) { j["performance"] = "1.0001"; },
       "provided decimal percent is larger than 100%"},
      {"performance not a decimal", [](Json& j) { j["performance"] = "high"; }, "invalid decimal"},
      {"bad IP address",
       [](Json& j) {
         j["ip_addresses"] = {"1.2.3.4", "1.2.3"};
       },
       "invalid IP address syntax"},
      {"IP with a zone", [](Json& j) { j["ip_addresses"] = {"fe80::1%eth0"}; },
       "invalid IP address syntax"},
      {"bad identity key", [](Json& j) { j["ed25519_identity_pubkey"] = "0OIl"; }, "*"},
      {"short sphinx key", [](Json& j) { j["x25519_sphinx_pubkey"] = "abc"; }, "*"},
      {"node_id too large", [](Json& j) { j["node_id"] = 4294967296ULL; }, "invalid value"},
      {"mix_port too large", [](Json& j) { j["mix_port"] = 70000; }, "invalid value"},
      {"negative node_id", [](Json& j) { j["node_id"] = -1; }, "invalid value"},
      {"fractional mix_port", [](Json& j) { j["mix_port"] = 1789.5; }, "invalid type"},
      // A bad value is reported before an absent field.
      {"bad port and no performance",
       [](Json& j) {
         j["mix_port"] = 70000;
         j.erase("performance");
       },
       "invalid value"},
      {"no ws_port", [](Json& j) { j["entry"].erase("ws_port"); }, "missing field `ws_port`"},
      {"null wss_port", [](Json& j) { j["entry"]["wss_port"] = nullptr; }, ""},
      {"no wss_port", [](Json& j) { j["entry"].erase("wss_port"); }, ""},
      {"declared role missing", [](Json& j) { j["supported_roles"].erase("exit_ipr"); },
       "missing field `exit_ipr`"},
  };
  for (const auto& c : cases) {
    Json j = node_json();
    c.edit(j);
    auto node = read_node(j);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // node that was read.
      EXPECT_TRUE(node.has_value()) << c.name << ": " << node.error().message();
    } else {
      ASSERT_FALSE(node.has_value()) << c.name;
      // The starred cases are the malformed keys, whose wording belongs to the key types;
      // KeyErrorsCarryTheKeyTypesText compares it for the sphinx key.
      if (c.error != "*") {
        EXPECT_THAT(node.error().message(), HasSubstr(c.error)) << c.name;
      }
    }
  }
}

TEST(SkimmedNodeV1, AbsentOptionalPartsTakeTheirDefaults) {
  Json j = node_json();
  j.erase("supported_roles");
  j.erase("entry");
  auto node = read_node(j);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->supported_roles, DeclaredRolesV1{});
  EXPECT_FALSE(node->entry.has_value());

  // Both alternatives at once: the second field name together with a second spelling of the
  // variant.
  Json k = node_json();
  k.erase("role");
  k["epoch_role"] = "gateway";
  EXPECT_EQ(read_node(k)->role.kind, NodeRole::Kind::EntryGateway);
}

TEST(SkimmedNodeV1, KeyErrorsCarryTheKeyTypesText) {
  Json j = node_json();
  j["x25519_sphinx_pubkey"] = "abc";
  auto node = read_node(j);
  ASSERT_FALSE(node.has_value());
  // The expected words come from the key type itself and not from a literal, so this test holds
  // when that wording changes.
  auto direct = packets::x25519::PublicKey::from_base58_string("abc");
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(node.error().message(), HasSubstr(direct.error().message()));
}

TEST(SkimmedNodeV1, PositionalForm) {
  const Json object = node_json();
  // Strips the keys and keeps the values in the order of node_json, giving the nine-element form.
  Json full = Json::array();
  for (const auto& [key, value] : object.items())
    full.push_back(value);
  ASSERT_TRUE(read_node(full).has_value());

  // Ends after role: supported_roles takes its default, then entry is missing.
  Json short_form = full;
  // Keeps indexes 0 to 5, node_id through role. supported_roles at index 6 is filled by its
  // default and still counts, so the read stops at entry, index 7, and reports length 7 although
  // the array holds 6 elements.
  short_form.erase(short_form.begin() + 6, short_form.end());
  auto got = read_node(short_form);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::kInvalidLength);
  EXPECT_EQ(got.error().length, 7u);
  EXPECT_THAT(got.error().message(), HasSubstr("struct SkimmedNodeV1 with 9 elements"));

  Json long_form = full;
  // A tenth element is refused, not ignored, unlike an unknown key in the object form.
  long_form.push_back(1);
  EXPECT_FALSE(read_node(long_form).has_value());

  // Optional fields must be present in the positional form, null for none.
  Json null_entry = full;
  // Index 7 is entry. Null keeps its place, so performance stays at index 8.
  null_entry[7] = nullptr;
  auto node = read_node(null_entry);
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(node->entry.has_value());

  EXPECT_THAT(decode_json<SkimmedNodeV1>("\"node\"").error().message(),
              HasSubstr("expected struct SkimmedNodeV1"));
}

TEST(NodeRole, Spellings) {
  struct Case {
    const char* json;
    std::optional<NodeRole> want;
    // Read only for cases without a wanted role.
    Kind error = Kind::kCustom;
  };
  // A variant is either a bare string or an object with exactly one key. Variants without content
  // accept the string or a null value, but Mixnode needs its layer, so its bare name is a type
  // error. Spellings are case-sensitive: "exit" is known and "Exit" is not. A layer has to fit in
  // 8 bits, which makes 256 the first value refused. Objects with no key or with two are length
  // errors.
  const Case cases[] = {
      {R"("EntryGateway")", NodeRole{NodeRole::Kind::EntryGateway}},
      {R"("entry")", NodeRole{NodeRole::Kind::EntryGateway}},
      {R"("gateway")", NodeRole{NodeRole::Kind::EntryGateway}},
      {R"("ExitGateway")", NodeRole{NodeRole::Kind::ExitGateway}},
      {R"("exit")", NodeRole{NodeRole::Kind::ExitGateway}},
      {R"("Standby")", NodeRole{NodeRole::Kind::Standby}},
      {R"({"Inactive": null})", NodeRole{NodeRole::Kind::Inactive}},
      {R"({"Mixnode": {"layer": 2}})", NodeRole::mixnode(2)},
      {R"({"Mixnode": {"other": true, "layer": 3}})", NodeRole::mixnode(3)},
      {R"({"Mixnode": [1]})", NodeRole::mixnode(1)},
      {R"("Mixnode")", std::nullopt, Kind::kInvalidType},
      {R"("mixnode")", std::nullopt, Kind::kUnknownVariant},
      {R"("Exit")", std::nullopt, Kind::kUnknownVariant},
      {R"({"Mixnode": {"layer": 2, "layer": 3}})", std::nullopt, Kind::kDuplicateField},
      {R"({"Mixnode": {"layer": 256}})", std::nullopt, Kind::kInvalidValue},
      {R"({"Mixnode": {}})", std::nullopt, Kind::kMissingField},
      {R"({"exit": null, "entry": null})", std::nullopt, Kind::kInvalidLength},
      // The first key's content is read before further keys are refused.
      {R"({"Mixnode": {"layer": 256}, "exit": null})", std::nullopt, Kind::kInvalidValue},
      {R"({"Mixnode": {"layer": 1}, "exit": null})", std::nullopt, Kind::kInvalidLength},
      {R"({})", std::nullopt, Kind::kInvalidLength},
      {R"({"exit": 1})", std::nullopt, Kind::kInvalidType},
      {R"(3)", std::nullopt, Kind::kInvalidType},
  };
  for (const auto& c : cases) {
    // Repeated keys must survive the parse, or the case with two layers would not reach the role
    // reader and its kDuplicateField.
    auto doc = common::JsonDocument::parse(
        c.json, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
    ASSERT_TRUE(doc.has_value()) << c.json;
    auto got = NodeRole::from_json(doc->root());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().kind, c.error) << c.json << ": " << got.error().message();
    }
  }
  auto doc = common::JsonDocument::parse(R"("mixnode")");
  // The message lists the accepted names with the alternative spellings next to their variant, so
  // adding a spelling changes this text.
  EXPECT_THAT(NodeRole::from_json(doc->root()).error().message(),
              HasSubstr("one of `Mixnode`, `EntryGateway`, `entry`, `gateway`, `ExitGateway`, "
                        "`exit`, `Standby`, `Inactive`"));
}

TEST(NodesResponseMetadata, StatusForms) {
  struct Case {
    const char* name;
    // Keeps two situations apart: no value leaves the key out, while a JSON null writes it with
    // null. Both must read as no status.
    std::optional<Json> status;  // none: key absent
    bool ok;
    std::optional<bool> fresh;  // for a present status
  };
  // no-updates carries nothing, so it works as a string or as an object with null. fresh carries
  // an interval, so the bare string fails, and so does an interval lacking fields.
  const Case cases[] = {
      {"absent", std::nullopt, true, std::nullopt},
      {"null", Json(nullptr), true, std::nullopt},
      {"string", Json("no-updates"), true, false},
      {"object", Json{{"no-updates", nullptr}}, true, false},
      {"fresh", Json{{"fresh", interval_json()}}, true, true},
      {"bare fresh", Json("fresh"), false, std::nullopt},
      {"other spelling", Json("NoUpdates"), false, std::nullopt},
      {"fresh with a bad interval", Json{{"fresh", {{"id", 3}}}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Json j = metadata_json();
    // metadata_json supplies a status, which has to be removed for the absent case to be what it
    // says.
    j.erase("status");
    if (c.status)
      j["status"] = *c.status;
    auto got = decode_json<NodesResponseMetadata>(j.dump());
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    // A refused body has no status to look at.
    if (!c.ok)
      continue;
    ASSERT_EQ(got->status.has_value(), c.fresh.has_value()) << c.name;
    if (c.fresh) {
      EXPECT_EQ(got->status->is_fresh(), *c.fresh) << c.name;
    }
  }
  Json j = metadata_json();
  j["status"] = "NoUpdates";
  EXPECT_THAT(decode_json<NodesResponseMetadata>(j.dump()).error().message(),
              HasSubstr("one of `no-updates`, `fresh`"));
}

// Text that is not a timestamp reads as the Unix epoch instead of failing the whole record. The
// fallback covers text alone: 1714555800 is the very instant in metadata_json, yet as a number it
// is a type error, and a missing key is an error too.
TEST(NodesResponseMetadata, RefreshedAtFallsBackButMustBeText) {
  Json j = metadata_json();
  j["refreshed_at"] = "yesterday";
  auto got = decode_json<NodesResponseMetadata>(j.dump());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->refreshed_at, OffsetDateTime::unix_epoch());
  j["refreshed_at"] = 1714555800;
  EXPECT_EQ(decode_json<NodesResponseMetadata>(j.dump()).error().kind, Kind::kInvalidType);
  j.erase("refreshed_at");
  EXPECT_THAT(decode_json<NodesResponseMetadata>(j.dump()).error().message(),
              HasSubstr("missing field `refreshed_at`"));
}

// Two pages agree when status, rotation and epoch match; refreshed_at is left out, since it may
// differ between pages of one listing.
TEST(NodesResponseMetadata, ConsistencyCheck) {
  auto base = *decode_json<NodesResponseMetadata>(metadata_json().dump());
  // Builds metadata with a fresh status whose interval starts at the given time, leaving the rest
  // equal, so two results differ in the start alone.
  auto fresh = [](const char* start) {
    Json j = metadata_json();
    Json interval = interval_json();
    interval["current_epoch_start"] = start;
    j["status"] = Json{{"fresh", interval}};
    return *decode_json<NodesResponseMetadata>(j.dump());
  };
  struct Case {
    const char* name;
    NodesResponseMetadata a, b;
    bool consistent;
  };
  auto refreshed_later = base;
  refreshed_later.refreshed_at = *parse_rfc3339("2024-05-01T10:00:00Z");
  auto other_rotation = base;
  other_rotation.rotation_id = 6;
  auto other_epoch = base;
  other_epoch.absolute_epoch_id = 121;
  auto no_status = base;
  no_status.status.reset();
  auto other_interval = fresh("2024-05-01T09:00:00Z");
  // Changes a field other than the start, to show that the whole interval takes part in the
  // comparison.
  std::get<Interval>(other_interval.status->value).total_elapsed_epochs += 1;
  // Starts are compared as instants: 11:00 at +02:00 is 09:00 UTC, so those two agree, while one
  // second of difference does not. An absent status matches another absent one but not no-updates.
  const Case cases[] = {
      {"only refreshed_at differs", base, refreshed_later, true},
      {"rotation differs", base, other_rotation, false},
      {"epoch differs", base, other_epoch, false},
      {"no-updates against absent", base, no_status, false},
      {"both absent", no_status, no_status, true},
      {"same instant, other offsets", fresh("2024-05-01T09:00:00Z"),
       fresh("2024-05-01T11:00:00+02:00"), true},
      {"other start", fresh("2024-05-01T09:00:00Z"), fresh("2024-05-01T09:00:01Z"), false},
      {"other interval field", fresh("2024-05-01T09:00:00Z"), other_interval, false},
      {"fresh against no-updates", fresh("2024-05-01T09:00:00Z"), base, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.consistency_check(c.b), c.consistent) << c.name;
    // The answer must not depend on which page asks, so each pair is checked both ways round.
    EXPECT_EQ(c.b.consistency_check(c.a), c.consistent) << c.name;
  }
  // The topology form carries over the rotation, the epoch and the refresh time, including the one
  // field the consistency check ignores.
  auto topo = base.to_topology_metadata();
  EXPECT_EQ(topo.rotation_id, 5u);
  EXPECT_EQ(topo.absolute_epoch_id, 120u);
  EXPECT_EQ(topo.refreshed_at, base.refreshed_at);
}

TEST(Page, JsonEnvelopes) {
  // The envelope nests the list under nodes, next to its pagination. The unknown key inside nodes
  // shows that skipping works below the top level as well.
  Json page = {{"metadata", metadata_json()},
               {"nodes",
                {{"pagination", {{"total", 10}, {"page", 0}, {"size", 5}}},
                 {"data", {node_json()}},
                 {"unknown", {{"x", 1}}}}}};
  auto got = decode_json<PaginatedCachedNodesResponseV2>(page.dump());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->nodes.pagination, (Pagination{10, 0, 5}));
  EXPECT_EQ(got->nodes.data.size(), 1u);

  Json no_metadata = page;
  no_metadata.erase("metadata");
  EXPECT_THAT(decode_json<PaginatedCachedNodesResponseV2>(no_metadata.dump()).error().message(),
              HasSubstr("missing field `metadata`"));

  // The order is total, page, size, as in the Pagination initialiser beside it.
  auto positional = decode_json<Pagination>(std::string_view("[10, 0, 5]"));
  EXPECT_EQ(*positional, (Pagination{10, 0, 5}));
  auto short_pagination = decode_json<Pagination>(std::string_view("[10, 0]"));
  EXPECT_EQ(short_pagination.error().kind, Kind::kInvalidLength);
  // The length reported is the number of elements found before the missing one, here 2.
  EXPECT_EQ(short_pagination.error().length, 2u);
  EXPECT_THAT(short_pagination.error().message(), HasSubstr("struct Pagination with 3 elements"));

  // A repeated own field fails; a repeated unknown key is skipped.
  EXPECT_EQ(
      decode_json<Pagination>(std::string_view(R"({"total": 1, "page": 0, "size": 1, "total": 2})"))
          .error()
          .kind,
      Kind::kDuplicateField);
  EXPECT_TRUE(decode_json<Pagination>(
                  std::string_view(R"({"x": 1, "total": 1, "page": 0, "size": 1, "x": 2})"))
                  .has_value());
}

// --- binary form ---

common::Bytes node_binary(std::uint32_t node_id, std::string_view performance = "0.95") {
  // Writes one node in the order the binary reader expects, with no names or padding. BadTagBytes
  // computes offsets from this sequence, so a change here means changing them too. The performance
  // text is a parameter so that a refused value can be put into an otherwise good record.
  common::Bytes out;
  common::CodecWriter w(common::ByteOrder::kLittle, out);
  w.write_u32(node_id);
  w.write_string(identity_text());
  // The address count comes first, then each address as a variant index and raw bytes: 0 with 4
  // bytes for IPv4, 1 with 16 bytes for IPv6.
  w.write_length(2);
  w.write_variant_index(0);
  w.write_raw(common::Bytes{1, 2, 3, 4});
  w.write_variant_index(1);
  common::Bytes v6(16, 0);
  // Fifteen zero bytes and a final 1 are the address ::1.
  v6[15] = 1;
  w.write_raw(v6);
  w.write_u16(1789);
  w.write_string(sphinx_text());
  w.write_variant_index(0);  // Mixnode
  w.write_u8(3);
  // One byte per flag, in the order mixnode, entry, exit_nr, exit_ipr. The pattern reads true at
  // both ends, the opposite of node_json.
  for (bool b : {true, false, false, true})
    w.write_bool(b);
  // This tag says that entry is present. Each optional field inside it has a tag of its own, and
  // an absent one writes the tag and nothing more.
  w.write_option_tag(true);
  w.write_option_tag(false);  // no hostname
  w.write_u16(9000);
  w.write_option_tag(true);
  w.write_u16(9001);
  w.write_string(performance);
  return out;
}

TEST(SkimmedNodeV1Binary, ReadsTheLayout) {
  common::Bytes bytes = node_binary(300);
  // A node id of 300 takes a marker and two little-endian bytes.
  EXPECT_EQ(bytes[0], 251);
  // Low byte first: 44 + 1 * 256 = 300.
  EXPECT_EQ(bytes[1], 44);
  EXPECT_EQ(bytes[2], 1);
  auto node = decode_binary<SkimmedNodeV1>(bytes);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->node_id, 300u);
  EXPECT_EQ(node->ip_addresses[0].to_string(), "1.2.3.4");
  EXPECT_EQ(node->ip_addresses[1].to_string(), "::1");
  EXPECT_EQ(node->role, NodeRole::mixnode(3));
  EXPECT_EQ(node->supported_roles, (DeclaredRolesV1{true, false, false, true}));
  EXPECT_EQ(node->entry, (BasicEntryInformation{std::nullopt, 9000, 9001}));

  // The record has to fill the input exactly. One extra byte is refused, and one byte fewer cuts
  // into the performance text, which is then shorter than its length prefix says.
  common::Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(decode_binary<SkimmedNodeV1>(trailing).has_value());
  common::Bytes truncated(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode_binary<SkimmedNodeV1>(truncated).has_value());
  // The limit on percents holds in the binary form with the same message as in JSON.
  EXPECT_THAT(decode_binary<SkimmedNodeV1>(node_binary(1, "1.5")).error().message(),
              HasSubstr("provided decimal percent is larger than 100%"));
}

TEST(SkimmedNodeV1Binary, BadTagBytes) {
  // The id 7 fits in a single byte. A larger id such as 300 would take three and shift each offset
  // below.
  const common::Bytes good = node_binary(7);
  // Offsets into the layout above for a one-byte node id.
  const std::size_t ip_tag = 1 + 1 + identity_text().size() + 1;
  // Skips the IPv4 address (tag and 4 bytes, 5), the IPv6 address (tag and 16 bytes, 17), the port
  // 1789 (marker and 2 bytes, 3), then the length byte and text of the sphinx key.
  const std::size_t role_tag = ip_tag + 5 + 17 + 3 + 1 + sphinx_text().size();
  // Past the role's variant index and the layer byte that follows it.
  const std::size_t first_bool = role_tag + 2;
  const std::size_t entry_tag = first_bool + 4;
  // Guards the arithmetic: the Mixnode index is 0 and the tag of a present entry is 1. If the
  // layout moves, this stops the test before it damages the wrong bytes.
  ASSERT_EQ(good[role_tag], 0);
  ASSERT_EQ(good[entry_tag], 1);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
    const char* error;
  };
  // Each byte is the first value past the valid range: 2 for the two address kinds, the flags and
  // the option tag, 5 for the five roles.
  const Case cases[] = {
      {"IP variant 2", ip_tag, 2, "variant index 0 <= i < 2"},
      {"role variant 5", role_tag, 5, "variant index 0 <= i < 5"},
      {"declared role byte 2", first_bool, 2, "boolean"},
      {"entry tag byte 2", entry_tag, 2, "option tag"},
  };
  for (const auto& c : cases) {
    // Starts from the good bytes again, so one fault is present at a time.
    common::Bytes bad = good;
    bad[c.at] = c.byte;
    auto got = decode_binary<SkimmedNodeV1>(bad);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  common::Bytes wide_port = good;
  // mix_port 70000 as a four-byte value.
  std::size_t port_at = ip_tag + 5 + 17;
  // Takes out the marker and the two bytes that encode 1789.
  wide_port.erase(wide_port.begin() + port_at, wide_port.begin() + port_at + 3);
  // 252 announces four little-endian bytes: 0x00011170 is 70000. The integer itself is well
  // formed, so the refusal comes from its not fitting a 16-bit port.
  common::Bytes big = {252, 0x70, 0x11, 0x01, 0x00};
  wide_port.insert(wide_port.begin() + port_at, big.begin(), big.end());
  EXPECT_FALSE(decode_binary<SkimmedNodeV1>(wide_port).has_value());
}

// The metadata precedes the nodes, and within it the status comes first: an option tag, a variant
// index, then the interval's fields.
TEST(PageBinary, WholePageWithFreshStatus) {
  common::Bytes out;
  common::CodecWriter w(common::ByteOrder::kLittle, out);
  w.write_option_tag(true);
  w.write_variant_index(1);  // Fresh
  w.write_u32(3);
  w.write_u32(720);
  w.write_string("2024-05-01T09:00:00Z");
  w.write_u32(120);
  w.write_u64(3600);
  w.write_u32(0);
  w.write_u32(2280);
  // The interval ends above; from here come the metadata's own epoch id, rotation id and refresh
  // time.
  w.write_u32(120);
  w.write_u32(5);
  // refreshed_at accepts this spaced form with a short offset, and +02 becomes 7200 seconds. The
  // interval's start above is in RFC 3339 form.
  w.write_string("2024-05-01 09:30:00.5 +02");
  w.write_u64(1);  // total
  // The page number has 32 bits, while total before it and size after it have 64.
  w.write_u32(0);
  w.write_u64(100);
  w.write_length(1);
  common::Bytes node = node_binary(9);
  // The node goes in as it is, with no length of its own, so the reader finds the end of a node
  // just by reading its fields.
  w.write_raw(node);
  auto page = decode_binary<PaginatedCachedNodesResponseV2>(out);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_TRUE(page->metadata.status && page->metadata.status->is_fresh());
  const auto& interval = std::get<Interval>(page->metadata.status->value);
  EXPECT_EQ(interval.epoch_length, (Duration{3600, 0}));
  EXPECT_EQ(interval.current_epoch_start.unix_seconds(), 1714554000);
  EXPECT_EQ(page->metadata.refreshed_at.offset_seconds, 7200);
  EXPECT_EQ(page->nodes.data.size(), 1u);

  common::Bytes bad_status = out;
  // Byte 0 is the option tag and byte 1 the status variant, which has two valid values, 0 and 1.
  bad_status[1] = 2;
  EXPECT_THAT(decode_binary<PaginatedCachedNodesResponseV2>(bad_status).error().message(),
              HasSubstr("variant index 0 <= i < 2"));
}

TEST(PerformanceFilter, KeepsNodesAtOrAboveTheWholePercent) {
  auto with = [](std::uint32_t id, const char* perf) {
    Json j = node_json();
    j["node_id"] = id;
    j["performance"] = perf;
    return *decode_json<SkimmedNodeV1>(j.dump());
  };
  std::vector<SkimmedNodeV1> nodes = {with(1, "0.5"), with(2, "0.499"), with(3, "1"),
                                      with(4, "0.4999"), with(5, "0.6")};
  // Reduces a listing to its ids; comparing them as a vector also checks that the filter keeps the
  // input order.
  auto ids = [](const std::vector<SkimmedNodeV1>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& n : list)
      out.push_back(n.node_id);
    return out;
  };
  EXPECT_EQ(ids(filter_by_performance(nodes, 50)), (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(ids(filter_by_performance(nodes, 0)), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // No percent exceeds 100, so a floor of 101 empties the list without being an error.
  EXPECT_EQ(ids(filter_by_performance(nodes, 101)), std::vector<std::uint32_t>{});
  // The smaller floor applies to every node of the full listing.
  EXPECT_EQ(ids(filter_full_listing(nodes, 50, 70)), (std::vector<std::uint32_t>{1, 3, 5}));
  // The floor is the smaller of 70 and 60, so node 5 at exactly 60 stays and node 1 at 50 goes.
  // With the arguments 50 and 70 above, the floor is 50. The smaller one wins in either position.
  EXPECT_EQ(ids(filter_full_listing(nodes, 70, 60)), (std::vector<std::uint32_t>{3, 5}));
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
