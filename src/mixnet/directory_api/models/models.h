// The directory and signer API records and endpoints, and the two whole-body
// readers that response decoding calls: JSON, or the little-endian compact binary
// form that must be consumed exactly.
#pragma once

#include <expected>
#include <string_view>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/json_reader.h"
#include "mixnet/directory_api/models/endpoints.h"
#include "mixnet/directory_api/models/epoch.h"
#include "mixnet/directory_api/models/nodes.h"
#include "mixnet/directory_api/models/rewarded_set.h"
#include "mixnet/directory_api/models/signer_data.h"
#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::directory_api::models {

// Any record type with T::from_json(JsonView) and T::from_codec(CodecReader&).
template <typename T>
concept BodyRecord = requires(common::JsonView v, common::CodecReader& r) {
  { T::from_json(v) } -> std::same_as<std::expected<T, common::JsonError>>;
  { T::from_codec(r) } -> std::same_as<common::CodecResult<T>>;
};

// One JSON document; a record's own fields may not repeat, other keys may.
template <BodyRecord T>
std::expected<T, common::JsonError> decode_json(std::string_view body) {
  auto doc = common::JsonDocument::parse(
      body, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  return T::from_json(doc->root());
}

template <BodyRecord T>
std::expected<T, common::JsonError> decode_json(common::ByteSpan body) {
  return decode_json<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

template <BodyRecord T>
common::CodecResult<T> decode_binary(common::ByteSpan body) {
  return common::decode(body, common::ByteOrder::kLittle, common::Leftover::kRefuse,
                        [](common::CodecReader& r) { return T::from_codec(r); });
}

}  // namespace tolvenmark::mixnet::directory_api::models
