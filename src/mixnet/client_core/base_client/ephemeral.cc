// The in-memory storage bundle.
#include "mixnet/client_core/base_client/ephemeral.h"

#include <utility>

#include "crypto/rng.h"

namespace tolvenmark::mixnet::client_core::base_client {

// Creates a client's starting stores in memory and later splits the bundle up. make_default()
// fills all four stores, and into_runtime_stores() moves three of them out. That call needs an
// rvalue because it empties the bundle; key_store stays behind and dies with it, so keys still
// needed must be taken elsewhere first.
Ephemeral Ephemeral::make_default() {
  return Ephemeral{
      .key_store = InMemEphemeralKeys(crypto::os_rng()),
      .credential_store = credential_storage::EphemeralStorage::make_default(),
      .gateway_details_store = storage::InMemGatewaysDetails(),
      .reply_store = storage::Empty(kEphemeralMinSurbThreshold, kEphemeralMaxSurbThreshold),
  };
}

RuntimeStores Ephemeral::into_runtime_stores() && {
  return RuntimeStores{
      .reply_store = std::move(reply_store),
      .credential_store = std::move(credential_store),
      .gateway_details_store = std::move(gateway_details_store),
  };
}

}  // namespace tolvenmark::mixnet::client_core::base_client
