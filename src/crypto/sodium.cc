// One-time libsodium start-up shared by every wrapper.
#include <sodium.h>

#include <cstdlib>

#include "crypto/internal/sodium.h"

namespace tolvenmark::crypto::internal {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0)
      std::abort();
    return true;
  }();
  (void)ready;
}

namespace {
// Runs whenever this layer is linked in, so that most calls never pay for
// the check above at a hot spot.
[[maybe_unused]] const int kInitAtLoad = (ensure_sodium(), 0);
}  // namespace

}  // namespace tolvenmark::crypto::internal
