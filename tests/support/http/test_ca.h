// The loopback HTTPS double's authority is the shared test one.
#pragma once

#include "support/tls/test_ca.h"

namespace tolvenmark::test::http {
using tls::ServerIdentity;
using tls::TestCa;
}  // namespace tolvenmark::test::http
