// The one gateway of the small loopback mix networks the gateway client's and
// the facade's tests build: its keys and its address on the mix side.
#pragma once

#include "support/filled_keys.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/router.h"

namespace tolvenmark::test::gateway {

inline MixGatewayOptions loopback_gateway_options() {
  MixGatewayOptions o;
  o.identity_seed = tolvenmark::testing::seed(3);
  o.sphinx_key = tolvenmark::testing::filled_secret(0x40);
  o.mix_address = tolvenmark::testing::mixnode::ipv4_address(127, 0, 0, 1, 1790);
  return o;
}

}  // namespace tolvenmark::test::gateway
