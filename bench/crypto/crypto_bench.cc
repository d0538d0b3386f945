// Every primitive at the sizes packets use: 32 B, 386 B, 2413 B, 33133 B.
// BLAKE3 also runs on 64 MiB, to set beside `b3sum --num-threads 1`.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "crypto/crypto.h"

namespace tolvenmark::crypto {
namespace {

// Measures the cost of ciphers, hashes, key derivation, signatures, curve operations and random
// numbers on fixed inputs. Operations on a buffer mostly go through one shared helper that makes
// the data, runs the loop and reports throughput, while those with small fixed inputs have their
// own loops. Some libsodium calls are also timed directly, with inputs matching the wrapped
// versions. The size list must stay above the registrations, because they read it during static
// initialization, which follows the order of definition.
const std::vector<std::int64_t> kSizes = {32, 386, 2413, 33133};

// Passed to Apply, which calls it at registration. A size added to the list therefore reaches all
// benchmarks registered this way.
void sizes(benchmark::internal::Benchmark* b) {
  for (auto s : kSizes)
    b->Arg(s);
}

// Runs f on one buffer that lives through all iterations, so an operation working in place gets
// its own previous output as input. f must leave the length alone, since throughput is computed
// from the registered size.
template <typename F>
void run_sized(benchmark::State& state, F f) {
  common::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    f(data);
    benchmark::DoNotOptimize(data.data());
    // Forces pending writes to memory, so work whose result stays in the buffer is not optimized
    // away.
    benchmark::ClobberMemory();
  }
  // Total bytes over all iterations: 1000 rounds at 2413 bytes count as 2413000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_X25519(benchmark::State& state) {
  Array<32> k{}, u{};
  // X25519 clamps the scalar before use: 7 & 248 is 0 and bit 254 is set, so the multiplication is
  // by 2^254. The ladder runs its full length whatever the byte is.
  k[0] = 7;
  // 9 is the u-coordinate of the curve's base point.
  u[0] = 9;
  for (auto _ : state)
    benchmark::DoNotOptimize(x25519::scalarmult(k, u));
}
BENCHMARK(BM_X25519);

// The library calls alone, to show what the wrappers add.
void BM_RawLibsodiumX25519(benchmark::State& state) {
  // The same scalar and point as in BM_X25519, so the difference between the two figures is the
  // wrapper. Bytes not listed are zero.
  std::uint8_t k[32] = {7}, u[32] = {9}, out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(out, k, u));
    // The shared secret goes to out, and the return value passed above is just a status, so the
    // write needs its own barrier.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawLibsodiumX25519);

void BM_RawLibsodiumEd25519Sign(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], seed[32] = {}, sig[64];
  crypto_sign_seed_keypair(pk, sk, seed);
  common::Bytes msg(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // The length pointer may be null because a detached Ed25519 signature always has 64 bytes.
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawLibsodiumEd25519Sign)->Arg(32);

void BM_RawLibsodiumEd25519Verify(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], seed[32] = {}, sig[64];
  crypto_sign_seed_keypair(pk, sk, seed);
  common::Bytes msg(static_cast<std::size_t>(state.range(0)), 1);
  // Signed once before timing. The signature is valid, so the loop measures a full, successful
  // verification.
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk));
}
BENCHMARK(BM_RawLibsodiumEd25519Verify)->Arg(32);

void BM_X25519PublicKey(benchmark::State& state) {
  Array<32> k{};
  k[0] = 7;
  for (auto _ : state)
    benchmark::DoNotOptimize(x25519::public_key(k));
}
BENCHMARK(BM_X25519PublicKey);

void BM_MontgomeryLadderUnclamped(benchmark::State& state) {
  Array<32> k{}, u{};
  k[0] = 7;
  u[0] = 9;
  for (auto _ : state)
    benchmark::DoNotOptimize(curve25519::montgomery_mul(k, u));
}
BENCHMARK(BM_MontgomeryLadderUnclamped);

void BM_ScalarMul(benchmark::State& state) {
  Array<32> a{}, b{};
  // Ed25519's group order has the top byte 0x10, so both of these values lie above it and are not
  // reduced scalars.
  a.fill(0x11);
  b.fill(0x22);
  for (auto _ : state)
    benchmark::DoNotOptimize(curve25519::scalar_mul(a, b));
}
BENCHMARK(BM_ScalarMul);

void BM_Ed25519Sign(benchmark::State& state) {
  // The key is set up once, so its derivation from the seed is not part of the signing time.
  auto key = ed25519::SigningKey::from_seed(Array<32>{});
  common::Bytes msg(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(key.sign(msg));
}
BENCHMARK(BM_Ed25519Sign)->Apply(sizes);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = ed25519::SigningKey::from_seed(Array<32>{});
  common::Bytes msg(static_cast<std::size_t>(state.range(0)), 1);
  auto sig = key.sign(msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519::verify(key.public_key(), msg, sig));
}
BENCHMARK(BM_Ed25519Verify)->Apply(sizes);

void BM_Ed25519IsOnCurve(benchmark::State& state) {
  auto pk = ed25519::public_key_from_seed(Array<32>{});
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519::is_on_curve(pk));
}
BENCHMARK(BM_Ed25519IsOnCurve);

void BM_Aes128Ctr(benchmark::State& state) {
  Array<16> key{}, iv{};
  run_sized(state, [&](common::Bytes& d) { aes128_ctr::apply_keystream(key, iv, d); });
}
BENCHMARK(BM_Aes128Ctr)->Apply(sizes);

void BM_Aes256GcmSeal(benchmark::State& state) {
  Array<32> key{};
  Array<12> nonce{};
  // The sealed output is a return value, so the cost of producing that object is included.
  run_sized(state,
            [&](common::Bytes& d) { benchmark::DoNotOptimize(aes256_gcm::seal(key, nonce, d)); });
}
BENCHMARK(BM_Aes256GcmSeal)->Apply(sizes);

void BM_Aes256GcmSivSeal(benchmark::State& state) {
  Array<32> key{};
  Array<12> nonce{};
  run_sized(state, [&](common::Bytes& d) {
    benchmark::DoNotOptimize(aes256_gcm_siv::seal(key, nonce, d));
  });
}
BENCHMARK(BM_Aes256GcmSivSeal)->Apply(sizes);

void BM_Aes256GcmSivOpen(benchmark::State& state) {
  Array<32> key{};
  Array<12> nonce{};
  common::Bytes pt(static_cast<std::size_t>(state.range(0)), 3);
  // This one can't use run_sized, because its input is the sealed message, which is longer than
  // the plaintext by the 16-byte tag.
  auto sealed = aes256_gcm_siv::seal(key, nonce, pt);
  for (auto _ : state)
    benchmark::DoNotOptimize(aes256_gcm_siv::open(key, nonce, sealed));
  // Counts plaintext bytes, 386 and not 402 for the second size, so the figure compares directly
  // with sealing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmSivOpen)->Apply(sizes);

void BM_ChaCha20(benchmark::State& state) {
  Array<32> key{};
  Array<8> nonce{};
  run_sized(state, [&](common::Bytes& d) { chacha20::xor_stream(key, nonce, d); });
}
BENCHMARK(BM_ChaCha20)->Apply(sizes);

void BM_XChaCha20(benchmark::State& state) {
  Array<32> key{};
  Array<24> nonce{};
  run_sized(state, [&](common::Bytes& d) { chacha20::xor_stream_x(key, nonce, d); });
}
BENCHMARK(BM_XChaCha20)->Apply(sizes);

void BM_ChaCha20Poly1305(benchmark::State& state) {
  Array<32> key{};
  Array<12> nonce{};
  run_sized(state, [&](common::Bytes& d) {
    // Each round seals the ciphertext left by the round before. The returned value is marked as
    // used here, the buffer by run_sized.
    benchmark::DoNotOptimize(chacha20_poly1305::seal_in_place(key, nonce, d));
  });
}
BENCHMARK(BM_ChaCha20Poly1305)->Apply(sizes);

void BM_Blake2b256Keyed(benchmark::State& state) {
  // 64 bytes is the longest key BLAKE2b takes. A key fills a 128-byte block of its own, so a
  // 32-byte input costs two compressions where the unkeyed hash needs one.
  Array<64> key{};
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(blake2b_256(d, key)); });
}
BENCHMARK(BM_Blake2b256Keyed)->Apply(sizes);

void BM_Blake3(benchmark::State& state) {
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(blake3(d)); });
}
// The extra argument is 64 * 2^20 = 67108864 bytes, long enough for the setup cost to vanish.
BENCHMARK(BM_Blake3)->Apply(sizes)->Arg(64 << 20);

void BM_Sha256(benchmark::State& state) {
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(sha256(d)); });
}
BENCHMARK(BM_Sha256)->Apply(sizes);

void BM_Sha512(benchmark::State& state) {
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(sha512(d)); });
}
BENCHMARK(BM_Sha512)->Apply(sizes);

void BM_HmacSha256(benchmark::State& state) {
  // HMAC pads the key to a 64-byte block and hashes such a block in both its inner and outer pass,
  // which weighs most on the 32-byte input.
  Array<16> key{};
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(hmac_sha256(key, d)); });
}
BENCHMARK(BM_HmacSha256)->Apply(sizes);

void BM_HmacBlake3(benchmark::State& state) {
  Array<32> key{};
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(hmac_blake3(key, d)); });
}
BENCHMARK(BM_HmacBlake3)->Apply(sizes);

// The per-hop expansion of the Sphinx header: 288 bytes of HKDF-SHA256.
void BM_HkdfSha256_288(benchmark::State& state) {
  Array<32> ikm{};
  // SHA-256 yields 32 bytes per expansion step, so 288 bytes take 288 / 32 = 9 steps after the
  // extraction.
  std::uint8_t out[288];
  for (auto _ : state)
    benchmark::DoNotOptimize(hkdf::sha256_into(out, {}, ikm, common::as_bytes("info")));
}
BENCHMARK(BM_HkdfSha256_288);

// The per-packet key: 16 bytes of HKDF over HMAC-BLAKE3.
void BM_HkdfBlake3_16(benchmark::State& state) {
  Array<32> ikm{};
  // 16 bytes fit within one 32-byte output, so a single expansion step is enough.
  std::uint8_t out[16];
  for (auto _ : state)
    benchmark::DoNotOptimize(hkdf::blake3_into(out, {}, ikm, {}));
}
BENCHMARK(BM_HkdfBlake3_16);

void BM_Lioness(benchmark::State& state) {
  Array<192> key{};
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(lioness::encrypt(key, d)); });
}
// The sizes are written out because 32 must be missing: the cipher splits its block into a
// key-sized left part and a remainder, and 32 bytes leave no room for both.
BENCHMARK(BM_Lioness)->Arg(386)->Arg(2065)->Arg(2413)->Arg(33133);

void BM_Lion(benchmark::State& state) {
  Array<32> key{};
  run_sized(state, [&](common::Bytes& d) { benchmark::DoNotOptimize(lion::transform(d, key)); });
}
BENCHMARK(BM_Lion)->Arg(386)->Arg(2413)->Arg(33133);

void BM_ChaCha8RngFill(benchmark::State& state) {
  // The generator is seeded once and keeps running, so each fill continues the stream.
  auto rng = ChaCha8Rng::seed_from_u64(1);
  run_sized(state, [&](common::Bytes& d) { rng.fill(d); });
}
BENCHMARK(BM_ChaCha8RngFill)->Apply(sizes);

void BM_ThreadRngNonce(benchmark::State& state) {
  // thread_rng() is called in each round, so reaching the thread's generator is part of the cost.
  for (auto _ : state)
    benchmark::DoNotOptimize(random_array<12>(thread_rng()));
}
BENCHMARK(BM_ThreadRngNonce);

void BM_ExponentialSample(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sample_exponential(thread_rng()));
}
BENCHMARK(BM_ExponentialSample);

}  // namespace
}  // namespace tolvenmark::crypto
