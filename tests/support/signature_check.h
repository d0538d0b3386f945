// Checks an Ed25519 signature with python3's cryptography package, apart
// from the code under test: the PEM key, the exact signed text and the
// base64 signature go in as base64 arguments.
#pragma once

#include <string>
#include <string_view>

#include "common/base64.h"
#include "wallet/support.h"

namespace tolvenmark::testing {

inline bool python_verifies(std::string_view pem, std::string_view text, std::string_view sig) {
  auto arg = [](std::string_view s) { return common::base64_encode(common::as_bytes(s)); };
  const std::string script =
      "import sys,base64\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_public_key\n"
      "a=[base64.b64decode(x) for x in sys.argv[1:]]\n"
      "load_pem_public_key(a[0]).verify(base64.b64decode(a[2]),a[1])\n"
      "print('ok')\n";
  auto out = run_command("python3 -c \"" + script + "\" " + arg(pem) + " " + arg(text) + " " +
                         arg(sig) + " 2>/dev/null");
  return out && *out == "ok\n";
}

}  // namespace tolvenmark::testing
