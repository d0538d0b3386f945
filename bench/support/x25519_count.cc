/*
 * Counts X25519 operations by putting __wrap_ functions in front of the two libsodium scalar
 * multiplications: each adds one to a shared atomic, then forwards to its __real_ counterpart.
 * Calls arrive here through the linker's --wrap option for both symbols.
 */
#include "x25519_count.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> g_operations{0};

}  // namespace

extern "C" {
int __real_crypto_scalarmult_curve25519(unsigned char* q,
                                        const unsigned char* n,
                                        const unsigned char* p);
int __real_crypto_scalarmult_curve25519_base(unsigned char* q, const unsigned char* n);
int __wrap_crypto_scalarmult_curve25519(unsigned char* q,
                                        const unsigned char* n,
                                        const unsigned char* p) {
  // Relaxed order is enough: no increment is lost between threads, and no other data is published
  // through the counter.
  g_operations.fetch_add(1, std::memory_order_relaxed);
  return __real_crypto_scalarmult_curve25519(q, n, p);
}
int __wrap_crypto_scalarmult_curve25519_base(unsigned char* q, const unsigned char* n) {
  g_operations.fetch_add(1, std::memory_order_relaxed);
  return __real_crypto_scalarmult_curve25519_base(q, n);
}
}

namespace tolvenmark::bench {

std::uint64_t x25519_operations() {
  return g_operations.load(std::memory_order_relaxed);
}

}  // namespace tolvenmark::bench
