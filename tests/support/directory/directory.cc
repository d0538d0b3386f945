/*
 * Turns node records and an epoch into the JSON texts of a directory service and sets them as
 * canned answers on an HTTP server. The static builders depend on their arguments alone, so a test
 * can call them, alter a text and route it itself. publish() ties them together: it sorts the
 * nodes into mix nodes and gateways, builds each body and routes it, the paged listings through
 * route_listing(). Nothing is worked out when a request arrives, so a changed record or epoch
 * shows only after another publish().
 */
#include "support/directory/directory.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/base58.h"

namespace tolvenmark::test::directory {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kJson = "application/json";

std::string base58(const std::array<std::uint8_t, 32>& key) {
  return common::base58_encode(common::ByteSpan(key.data(), key.size()));
}

// A mix node's role is an object that carries its layer, while the other roles are bare strings.
// The last return is reached only by a value outside the enumeration.
Json role_json(const ListedNode& node) {
  switch (node.role) {
    case Role::kMixnode:
      return Json{{"Mixnode", Json{{"layer", node.layer}}}};
    case Role::kEntryGateway:
      return "EntryGateway";
    case Role::kExitGateway:
      return "ExitGateway";
    case Role::kStandby:
      return "Standby";
  }
  return "Inactive";
}

Json node_json(const ListedNode& node) {
  // Entry and exit gateways are treated alike: both support "entry" and "exit_nr". Every other
  // role, standby included, is listed as supporting "mixnode".
  const bool gateway = node.role == Role::kEntryGateway || node.role == Role::kExitGateway;
  Json j;
  j["node_id"] = node.node_id;
  j["ed25519_identity_pubkey"] = base58(node.identity);
  j["ip_addresses"] = node.ip_addresses;
  j["mix_port"] = node.mix_port;
  j["x25519_sphinx_pubkey"] = base58(node.sphinx_key);
  j["role"] = role_json(node);
  j["supported_roles"] = {
      {"mixnode", !gateway}, {"entry", gateway}, {"exit_nr", gateway}, {"exit_ipr", false}};
  // The websocket port, not the role, decides whether there is an "entry" object. Without it a
  // hostname or wss_port set on the record does not appear in the listing.
  if (node.ws_port) {
    Json entry;
    entry["hostname"] = node.hostname ? Json(*node.hostname) : Json(nullptr);
    entry["ws_port"] = *node.ws_port;
    entry["wss_port"] = node.wss_port ? Json(*node.wss_port) : Json(nullptr);
    j["entry"] = entry;
  } else {
    j["entry"] = nullptr;
  }
  j["performance"] = node.performance;
  return j;
}

// Layer 0 means any layer. The role has to be compared too, since a record's layer is 1 by
// default, also for gateways and standby nodes.
std::vector<std::uint32_t> ids(const std::vector<ListedNode>& nodes, Role role, int layer = 0) {
  std::vector<std::uint32_t> out;
  for (const auto& n : nodes)
    if (n.role == role && (layer == 0 || n.layer == layer))
      out.push_back(n.node_id);
  return out;
}

}  // namespace

std::uint32_t EpochState::rotation_id() const {
  // Guards the division below; an epoch state with no validity period stays in rotation 0.
  if (validity_epochs == 0)
    return 0;
  // The ids are unsigned, so a current epoch before the initial one would wrap to a huge
  // difference; it counts as zero instead. With the defaults, epoch 100 from 0 at 24 epochs each
  // is 100 / 24, rotation 4.
  const std::uint32_t since = absolute_epoch_id > initial_epoch_id
                                  ? absolute_epoch_id - initial_epoch_id
                                  : 0;
  return since / validity_epochs;
}

// Rotation 4 of 24 epochs from epoch 0 starts at 4 * 24 = 96.
std::uint32_t EpochState::rotation_start() const {
  return initial_epoch_id + rotation_id() * validity_epochs;
}

// The end is inclusive, hence the minus one: a rotation that starts at 96 ends at 96 + 23 = 119.
// With no validity period it ends where it starts, and the subtraction cannot wrap.
std::uint32_t EpochState::rotation_end() const {
  return rotation_start() + (validity_epochs == 0 ? 0 : validity_epochs - 1);
}

// The options are copied and not moved into options_, because the server's addresses are read from
// the parameter after that.
DirectoryDouble::DirectoryDouble(DirectoryOptions options)
    : options_(options), server_(http::ServerOptions{options.addresses}) {}

std::string DirectoryDouble::url(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(server_.port()) + "/api/";
}

// Without the "/api/" of url(), since the entry-gateway names are served under "/dvpn/", outside
// that prefix.
std::string DirectoryDouble::origin(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(server_.port());
}

std::string DirectoryDouble::described_json(const std::vector<ListedNode>& nodes) {
  Json data = Json::array();
  for (const auto& n : nodes) {
    const bool gateway = n.role == Role::kEntryGateway || n.role == Role::kExitGateway;
    Json host;
    host["ip_address"] = n.ip_addresses;
    // An empty host name is written as null, not as an empty string.
    host["hostname"] = n.described_host.empty() ? Json(nullptr) : Json(n.described_host);
    host["keys"] = {{"ed25519", base58(n.identity)}, {"x25519", base58(n.sphinx_key)}};
    Json description;
    description["host_information"] = host;
    description["declared_role"] = {
        {"mixnode", !gateway}, {"entry", gateway}, {"exit_nr", gateway}, {"exit_ipr", false}};
    // The location has a default in every record, so it is blanked here for nodes that are not
    // gateways.
    description["auxiliary_details"] = {{"location", gateway ? n.location : ""}};
    data.push_back({{"node_id", n.node_id}, {"description", description}});
  }
  return Json{{"data", data}}.dump();
}

// The body is a bare array without a "data" wrapper. Exit gateways and entry gateways without a
// moniker are left out.
std::string DirectoryDouble::entry_names_json(const std::vector<ListedNode>& nodes) {
  Json out = Json::array();
  for (const auto& n : nodes)
    if (n.role == Role::kEntryGateway && !n.moniker.empty())
      out.push_back({{"identity_key", base58(n.identity)}, {"name", n.moniker}});
  return out.dump();
}

std::string DirectoryDouble::rfc3339(std::chrono::sys_seconds t) {
  // Flooring to the day, where a cast would round toward zero, keeps the time of day from going
  // negative before 1970. The default epoch start, 1'765'800'000, is 20'437 whole days and 43'200
  // seconds, so its time part reads 12:00:00.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  // A date with a four-digit year takes 20 characters and the terminator, so 32 leaves room.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buffer;
}

std::string DirectoryDouble::key_rotation_json(const EpochState& epoch) {
  // The details stand flat beside "progress".
  Json j;
  j["key_rotation_state"] = {{"validity_epochs", epoch.validity_epochs},
                             {"initial_epoch_id", epoch.initial_epoch_id}};
  j["current_absolute_epoch_id"] = epoch.absolute_epoch_id;
  j["current_epoch_start"] = rfc3339(epoch.epoch_start);
  // The duration is split into seconds and nanoseconds; it is held in whole seconds, so the second
  // part is 0.
  j["epoch_duration"] = {{"secs", epoch.epoch_duration.count()}, {"nanos", 0}};
  // Derived from the same epoch as the fields above, so they cannot disagree: the defaults give
  // rotation 4, from epoch 96 to 119.
  j["progress"] = {{"current_key_rotation_id", epoch.rotation_id()},
                   {"current_rotation_starting_epoch", epoch.rotation_start()},
                   {"current_rotation_ending_epoch", epoch.rotation_end()}};
  return j.dump();
}

std::string DirectoryDouble::rewarded_set_json(const std::vector<ListedNode>& nodes,
                                               const EpochState& epoch) {
  // Gateways serve as entry and exit alike.
  auto gateways = ids(nodes, Role::kEntryGateway);
  // Appended after the entry gateways, so both lists below hold the same ids in the same order.
  for (auto id : ids(nodes, Role::kExitGateway))
    gateways.push_back(id);
  Json j;
  j["epoch_id"] = epoch.absolute_epoch_id;
  j["entry_gateways"] = gateways;
  j["exit_gateways"] = gateways;
  // A mix node whose layer is not 1, 2 or 3 is in none of these lists.
  j["layer1"] = ids(nodes, Role::kMixnode, 1);
  j["layer2"] = ids(nodes, Role::kMixnode, 2);
  j["layer3"] = ids(nodes, Role::kMixnode, 3);
  j["standby"] = ids(nodes, Role::kStandby);
  return j.dump();
}

std::vector<std::string> DirectoryDouble::listing_pages(const std::vector<ListedNode>& nodes,
                                                        const EpochState& epoch,
                                                        std::size_t page_size) {
  // A page size of 0 would never move the loop below forward, so it is raised to 1.
  page_size = std::max<std::size_t>(page_size, 1);
  std::vector<std::string> pages;
  // The test for start 0 gives an empty listing its one page. With 120 nodes and a page size of 50
  // the pages start at 0, 50 and 100 and hold 50, 50 and 20 nodes.
  for (std::size_t start = 0; start == 0 || start < nodes.size(); start += page_size) {
    Json data = Json::array();
    for (std::size_t i = start; i < std::min(nodes.size(), start + page_size); ++i)
      data.push_back(node_json(nodes[i]));
    Json j;
    j["metadata"] = {{"status", nullptr},
                     {"absolute_epoch_id", epoch.absolute_epoch_id},
                     {"rotation_id", epoch.rotation_id()},
                     {"refreshed_at", rfc3339(epoch.epoch_start)}};
    // "page" counts from 0: the current page is not yet in the vector, so its size is this page's
    // index. "total" counts the nodes of the whole listing, not of the page.
    j["nodes"] = {{"pagination",
                   {{"total", nodes.size()}, {"page", pages.size()}, {"size", page_size}}},
                  {"data", data}};
    pages.push_back(j.dump());
  }
  return pages;
}

void DirectoryDouble::route_listing(const std::string& path, const std::vector<std::string>& pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto answer = http::CannedResponse::with_body(200, kJson, pages[i]);
    const std::string page = "page=" + std::to_string(i);
    server_.route(path + "?" + page, answer);
    // The same JSON answers a request that asks for bincode, so a client has to go by the content
    // type and not by what it asked for.
    server_.route(path + "?" + page + "&output=bincode", answer);
    // A request without a query gets the first page.
    if (i == 0)
      server_.route(path, answer);
  }
}

void DirectoryDouble::publish(const std::vector<ListedNode>& nodes, const EpochState& epoch) {
  server_.route("/api/v1/epoch/key-rotation-info",
                http::CannedResponse::with_body(200, kJson, key_rotation_json(epoch)));
  server_.route("/api/v1/zel-nodes/rewarded-set",
                http::CannedResponse::with_body(200, kJson, rewarded_set_json(nodes, epoch)));
  // Standby nodes go into neither group, so they show only in the unfiltered listing, the
  // described nodes and the rewarded set's "standby".
  std::vector<ListedNode> mixnodes, gateways;
  for (const auto& n : nodes) {
    if (n.role == Role::kMixnode)
      mixnodes.push_back(n);
    else if (n.role == Role::kEntryGateway || n.role == Role::kExitGateway)
      gateways.push_back(n);
  }
  server_.route("/api/v1/zel-nodes/described",
                http::CannedResponse::with_body(200, kJson, described_json(nodes)));
  server_.route("/dvpn/v1/directory/gateways/entry",
                http::CannedResponse::with_body(200, kJson, entry_names_json(nodes)));
  const std::string base = "/api/v2/unstable/zel-nodes/skimmed";
  // Each listing is paged by itself, so its page numbers and total count only the nodes of its own
  // group.
  route_listing(base, listing_pages(nodes, epoch, options_.page_size));
  route_listing(base + "/mixnodes/active", listing_pages(mixnodes, epoch, options_.page_size));
  route_listing(base + "/entry-gateways", listing_pages(gateways, epoch, options_.page_size));
}

}  // namespace tolvenmark::test::directory
