// The reply controller's configuration.
#pragma once

#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/topology/key_rotation.h"

namespace tolvenmark::mixnet::client_core::replies {

struct ReplyControllerConfig {
  // The reply-SURB group of the client's tuning, copied unchanged.
  sdk::ReplySurbs reply_surbs;
  // The network's epoch schedule as fetched at start-up.
  topology::KeyRotationConfig key_rotation;
};

}  // namespace tolvenmark::mixnet::client_core::replies
