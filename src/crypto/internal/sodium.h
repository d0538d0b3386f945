// libsodium must be initialised once before its random source or its
// optimised implementations are used.
#pragma once

namespace tolvenmark::crypto::internal {

// Idempotent and thread-safe; aborts if libsodium cannot start.
void ensure_sodium();

}  // namespace tolvenmark::crypto::internal
