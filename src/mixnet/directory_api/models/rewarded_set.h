// The rewarded set (which node holds which role in an epoch) and the key-rotation
// schedule with the progress of the current rotation.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/json_reader.h"
#include "mixnet/directory_api/models/epoch.h"
#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::directory_api::models {

// The lists are kept as they came, duplicates included.
struct RewardedSetResponse {
  std::uint32_t epoch_id = 0;  // 0 when absent
  std::vector<std::uint32_t> entry_gateways;
  std::vector<std::uint32_t> exit_gateways;
  std::vector<std::uint32_t> layer1;
  std::vector<std::uint32_t> layer2;
  std::vector<std::uint32_t> layer3;
  std::vector<std::uint32_t> standby;

  static std::expected<RewardedSetResponse, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<RewardedSetResponse> from_codec(common::CodecReader& r);
  friend bool operator==(const RewardedSetResponse&, const RewardedSetResponse&) = default;
};

struct KeyRotationDetails {
  KeyRotationState key_rotation_state;
  std::uint32_t current_absolute_epoch_id = 0;
  OffsetDateTime current_epoch_start;  // strictly RFC 3339
  Duration epoch_duration;
  friend bool operator==(const KeyRotationDetails&, const KeyRotationDetails&) = default;
};

struct KeyRotationProgressInfo {
  std::uint32_t current_key_rotation_id = 0;
  std::uint32_t current_rotation_starting_epoch = 0;
  std::uint32_t current_rotation_ending_epoch = 0;

  static std::expected<KeyRotationProgressInfo, common::JsonError> from_json(common::JsonView v);
  friend bool operator==(const KeyRotationProgressInfo&, const KeyRotationProgressInfo&) = default;
};

// In JSON the details' four keys stand at the top level next to "progress"; only
// the object form exists.
struct KeyRotationInfoResponse {
  KeyRotationDetails details;
  KeyRotationProgressInfo progress;

  static std::expected<KeyRotationInfoResponse, common::JsonError> from_json(common::JsonView v);
  // There is no binary form: a body carries no field names to match, so this
  // always fails (on "progress" for an empty map, else on the first key).
  static common::CodecResult<KeyRotationInfoResponse> from_codec(common::CodecReader& r);
  friend bool operator==(const KeyRotationInfoResponse&, const KeyRotationInfoResponse&) = default;
};

}  // namespace tolvenmark::mixnet::directory_api::models
