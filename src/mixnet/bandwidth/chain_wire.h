// What travels to and from a chain node: the two CosmWasm smart-query protobuf
// messages (encoded by hand) and the JSON-RPC "abci_query" exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "mixnet/bandwidth/chain_errors.h"

namespace tolvenmark::mixnet::bandwidth::orud {

inline constexpr std::string_view kSmartContractStatePath =
    "/cosmwasm.wasm.v1.Query/SmartContractState";

struct QuerySmartContractStateRequest {
  std::string address;     // field 1, bech32 text
  common::Bytes query_data;  // field 2, the query as compact JSON

  // Proto3: empty fields are left out.
  common::Bytes encode() const;
  // For peers that read requests (the chain stand-in).
  static std::expected<QuerySmartContractStateRequest, ProtobufDecodeError> decode(
      common::ByteSpan bytes);
};

struct QuerySmartContractStateResponse {
  common::Bytes data;  // field 1, the contract's JSON answer

  common::Bytes encode() const;
  // Unknown fields of wire types 0, 1, 2 and 5 are skipped; of a repeated field
  // the last occurrence counts.
  static std::expected<QuerySmartContractStateResponse, ProtobufDecodeError> decode(
      common::ByteSpan bytes);
};

// The part of an ABCI query result the client reads.
struct AbciQueryResult {
  std::uint32_t code = 0;  // 0: success
  std::string log;
  common::Bytes value;
};

// The JSON-RPC request body for "abci_query"; without a height "height" is left
// out, which asks for the node's latest state.
std::string abci_query_request(std::uint64_t id,
                               std::string_view path,
                               common::ByteSpan data,
                               std::optional<std::uint64_t> height,
                               bool prove);

// Reads a JSON-RPC answer body to "abci_query" request `id`: "result" → "response"
// → "code", "log", "value" (base64). Absent fields read as zero, empty, empty, as
// nodes leave out default values. An "error" member, a mismatched id or anything
// unreadable is a ChainRpcError of kind kResponse.
std::expected<AbciQueryResult, ChainRpcError> read_abci_query_answer(std::string_view body,
                                                                     std::uint64_t id);

}  // namespace tolvenmark::mixnet::bandwidth::orud
