// The in-memory storage bundle every client starts from: fresh keys, an empty
// credential store, an empty gateway details store and a reply back end that
// keeps nothing.
#pragma once

#include <cstddef>

#include "mixnet/client_core/key_manager.h"
#include "mixnet/credential_storage/ephemeral_storage.h"
#include "mixnet/storage/backend.h"
#include "mixnet/storage/gateways_details.h"

namespace tolvenmark::mixnet::client_core::base_client {

inline constexpr std::size_t kEphemeralMinSurbThreshold = 20;
inline constexpr std::size_t kEphemeralMaxSurbThreshold = 200;

// The stores a started client keeps; the key store is released at start.
struct RuntimeStores {
  storage::Empty reply_store;
  credential_storage::EphemeralStorage credential_store;
  storage::InMemGatewaysDetails gateway_details_store;
};

struct Ephemeral {
  InMemEphemeralKeys key_store;
  credential_storage::EphemeralStorage credential_store;
  storage::InMemGatewaysDetails gateway_details_store;
  storage::Empty reply_store;

  // Fresh keys from the operating system's random source.
  static Ephemeral make_default();

  RuntimeStores into_runtime_stores() &&;
};

}  // namespace tolvenmark::mixnet::client_core::base_client
