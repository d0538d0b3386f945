// The node listing records: one page of a listing, its metadata and every node
// field, read from JSON or the little-endian compact binary form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/json_reader.h"
#include "mixnet/directory_api/models/epoch.h"
#include "mixnet/directory_api/models/time.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/routing_address.h"

namespace tolvenmark::mixnet::directory_api::models {

// The address type is the packet library's, so topology nodes carry it as read.
using IpAddress = packets::IpAddress;

struct NodeRole {
  // Declared in this order; the binary index follows it.
  enum class Kind { Mixnode, EntryGateway, ExitGateway, Standby, Inactive };
  Kind kind = Kind::Inactive;
  std::uint8_t layer = 0;  // Mixnode only

  static NodeRole mixnode(std::uint8_t layer) { return NodeRole{Kind::Mixnode, layer}; }
  static std::expected<NodeRole, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<NodeRole> from_codec(common::CodecReader& r);
  friend bool operator==(const NodeRole&, const NodeRole&) = default;
};

struct DeclaredRolesV1 {
  bool mixnode = false;
  bool entry = false;
  bool exit_nr = false;
  bool exit_ipr = false;

  static std::expected<DeclaredRolesV1, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<DeclaredRolesV1> from_codec(common::CodecReader& r);
  friend bool operator==(const DeclaredRolesV1&, const DeclaredRolesV1&) = default;
};

struct BasicEntryInformation {
  std::optional<std::string> hostname;
  std::uint16_t ws_port = 0;
  std::optional<std::uint16_t> wss_port;

  static std::expected<BasicEntryInformation, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<BasicEntryInformation> from_codec(common::CodecReader& r);
  friend bool operator==(const BasicEntryInformation&, const BasicEntryInformation&) = default;
};

struct SkimmedNodeV1 {
  std::uint32_t node_id = 0;
  packets::ed25519::PublicKey ed25519_identity_pubkey;
  std::vector<IpAddress> ip_addresses;
  std::uint16_t mix_port = 0;
  packets::x25519::PublicKey x25519_sphinx_pubkey;
  NodeRole role;  // also read under "epoch_role"
  DeclaredRolesV1 supported_roles;
  std::optional<BasicEntryInformation> entry;
  Percent performance;

  static std::expected<SkimmedNodeV1, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<SkimmedNodeV1> from_codec(common::CodecReader& r);
  friend bool operator==(const SkimmedNodeV1&, const SkimmedNodeV1&) = default;
};

// Whether the server's cached view changed, and the interval it was cut in.
struct TopologyRequestStatus {
  struct NoUpdates {
    friend bool operator==(const NoUpdates&, const NoUpdates&) = default;
  };
  std::variant<NoUpdates, Interval> value;

  bool is_fresh() const { return std::holds_alternative<Interval>(value); }
  static std::expected<TopologyRequestStatus, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<TopologyRequestStatus> from_codec(common::CodecReader& r);
  // NoUpdates both, or Fresh both with intervals that are the same (start as an instant).
  bool same_as(const TopologyRequestStatus& other) const;
  friend bool operator==(const TopologyRequestStatus&, const TopologyRequestStatus&) = default;
};

// The topology's view of a snapshot.
struct ZelTopologyMetadata {
  std::uint32_t rotation_id = 0xFFFFFFFF;
  std::uint32_t absolute_epoch_id = 0;
  OffsetDateTime refreshed_at;
  friend bool operator==(const ZelTopologyMetadata&, const ZelTopologyMetadata&) = default;
};

struct NodesResponseMetadata {
  std::optional<TopologyRequestStatus> status;
  std::uint32_t absolute_epoch_id = 0;
  std::uint32_t rotation_id = 0;
  OffsetDateTime refreshed_at;  // an unreadable text reads as the Unix epoch

  static std::expected<NodesResponseMetadata, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<NodesResponseMetadata> from_codec(common::CodecReader& r);

  // Whether two pages or listings were cut from the same state: status, epoch and
  // rotation agree; the refresh time is not compared.
  bool consistency_check(const NodesResponseMetadata& other) const;
  ZelTopologyMetadata to_topology_metadata() const {
    return ZelTopologyMetadata{rotation_id, absolute_epoch_id, refreshed_at};
  }
  friend bool operator==(const NodesResponseMetadata&, const NodesResponseMetadata&) = default;
};

struct Pagination {
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint64_t size = 0;

  static std::expected<Pagination, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<Pagination> from_codec(common::CodecReader& r);
  friend bool operator==(const Pagination&, const Pagination&) = default;
};

// The listings only ever carry nodes, so the envelopes are not generic.
struct PaginatedResponse {
  Pagination pagination;
  std::vector<SkimmedNodeV1> data;

  static std::expected<PaginatedResponse, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<PaginatedResponse> from_codec(common::CodecReader& r);
  friend bool operator==(const PaginatedResponse&, const PaginatedResponse&) = default;
};

// One page of a node listing: the body of every node-listing call.
struct PaginatedCachedNodesResponseV2 {
  NodesResponseMetadata metadata;
  PaginatedResponse nodes;

  static std::expected<PaginatedCachedNodesResponseV2, common::JsonError> from_json(
      common::JsonView v);
  static common::CodecResult<PaginatedCachedNodesResponseV2> from_codec(common::CodecReader& r);
  friend bool operator==(const PaginatedCachedNodesResponseV2&,
                         const PaginatedCachedNodesResponseV2&) = default;
};

// All nodes of a walked listing with the first page's metadata.
struct SkimmedNodesWithMetadata {
  std::vector<SkimmedNodeV1> nodes;
  NodesResponseMetadata metadata;
};

// The nodes whose whole-percent performance is at least `threshold`, in order.
std::vector<SkimmedNodeV1> filter_by_performance(std::vector<SkimmedNodeV1> nodes,
                                                 std::uint8_t threshold);
// The full-listing filter: the smaller of the two floors applies to every node.
std::vector<SkimmedNodeV1> filter_full_listing(std::vector<SkimmedNodeV1> nodes,
                                               std::uint8_t mix_node_floor,
                                               std::uint8_t gateway_floor);

}  // namespace tolvenmark::mixnet::directory_api::models
