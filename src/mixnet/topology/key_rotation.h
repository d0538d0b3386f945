// The network's epoch and key-rotation schedule as fetched at start-up, and
// the arithmetic that extrapolates later epochs and rotations from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mixnet/directory_api/models/epoch.h"
#include "mixnet/directory_api/models/nodes.h"
#include "mixnet/directory_api/models/rewarded_set.h"
#include "mixnet/directory_api/models/time.h"
#include "mixnet/topology/utc.h"

namespace tolvenmark::mixnet::topology {

namespace models = directory_api::models;

// `value` × `factor`, exactly; none when the seconds leave 64 bits.
std::optional<models::Duration> checked_mul(const models::Duration& value, std::uint64_t factor);

class KeyRotationConfig {
 public:
  // Refuses a schedule the arithmetic cannot serve: an epoch under 1 s, zero
  // epochs per rotation, or an initial epoch (or a rotation's lifetime) outside
  // 1970-01-01T00:00:00Z … 64-bit seconds. The error is a short reason.
  static std::expected<KeyRotationConfig, std::string> try_new(
      models::Duration epoch_duration,
      models::KeyRotationState key_rotation_state,
      models::OffsetDateTime current_epoch_start,
      std::uint32_t current_absolute_epoch_id);
  static std::expected<KeyRotationConfig, std::string> from_details(
      const models::KeyRotationDetails& details);

  const models::Duration& epoch_duration() const { return epoch_duration_; }
  const models::KeyRotationState& key_rotation_state() const { return key_rotation_state_; }
  const models::OffsetDateTime& current_epoch_start() const { return current_epoch_start_; }
  std::uint32_t current_absolute_epoch_id() const { return current_absolute_epoch_id_; }

  // Epochs since the fetched one, clamped to 0 … 2^32 − 1, added with wrap.
  std::uint32_t expected_current_epoch_id(UtcInstant t) const;
  std::uint32_t expected_current_key_rotation_id(UtcInstant t) const;
  models::OffsetDateTime expected_current_key_rotation_start(UtcInstant t) const;
  // One rotation's epochs plus one.
  models::Duration rotation_lifetime() const { return rotation_lifetime_; }
  // The snapshot's epoch matches the schedule nowhere within ±2 s of its refresh.
  bool epoch_stuck(const models::ZelTopologyMetadata& metadata) const;

  template <typename T>
  std::uint32_t expected_current_epoch_id(const T& t) const {
    return expected_current_epoch_id(to_instant(t));
  }
  template <typename T>
  std::uint32_t expected_current_key_rotation_id(const T& t) const {
    return expected_current_key_rotation_id(to_instant(t));
  }
  template <typename T>
  models::OffsetDateTime expected_current_key_rotation_start(const T& t) const {
    return expected_current_key_rotation_start(to_instant(t));
  }

 private:
  KeyRotationConfig() = default;

  models::Duration epoch_duration_;
  models::KeyRotationState key_rotation_state_;
  models::OffsetDateTime current_epoch_start_;
  std::uint32_t current_absolute_epoch_id_ = 0;
  // Derived once: where rotation 0 began, one rotation's length and lifetime.
  UtcInstant initial_epoch_start_;
  models::Duration rotation_length_;
  models::Duration rotation_lifetime_;
};

}  // namespace tolvenmark::mixnet::topology
