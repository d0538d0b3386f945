// The small loopback mix networks the gateway client's and the facade's tests
// build: the one gateway's keys and mix-side address, and the mix nodes.
#pragma once

#include "support/filled_keys.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"

#include <cstdint>
#include <memory>

namespace tolvenmark::test::gateway {

inline MixGatewayOptions loopback_gateway_options() {
  MixGatewayOptions o;
  o.identity_seed = tolvenmark::testing::seed(3);
  o.sphinx_key = tolvenmark::testing::filled_secret(0x40);
  o.mix_address = tolvenmark::testing::mixnode::ipv4_address(127, 0, 0, 1, 1790);
  return o;
}

// Mix node `i`: the Sphinx key of byte `i`, at 127.0.0.1 port 2000 + i, on
// `router`.
inline std::shared_ptr<tolvenmark::testing::mixnode::SphinxMixNode> loopback_mix_node(
    tolvenmark::testing::mixnode::MixRouter& router,
    std::uint8_t i) {
  namespace mixnode = tolvenmark::testing::mixnode;
  auto node = std::make_shared<mixnode::SphinxMixNode>(
      tolvenmark::testing::filled_secret(i), mixnode::ipv4_address(127, 0, 0, 1, 2000 + i));
  mixnode::attach(router, node);
  return node;
}

}  // namespace tolvenmark::test::gateway
