// The loopback DNS responder's authority is the shared test one.
#pragma once

#include "support/tls/test_ca.h"

namespace tolvenmark::test::dns {
using tls::ServerIdentity;
using tls::TestCa;
}  // namespace tolvenmark::test::dns
