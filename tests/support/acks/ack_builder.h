// Builds acknowledgement packets the way a node hands them back: a 16-byte IV,
// then the fragment identifier (set id big-endian, position) under AES-128-CTR
// with the client's ack key.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace tolvenmark::testing::acks {

using Key = std::array<std::uint8_t, 16>;
using Iv = std::array<std::uint8_t, 16>;

common::Bytes build_ack(const Key& key, const Iv& iv, std::int32_t set_id, std::uint8_t position);

}  // namespace tolvenmark::testing::acks
