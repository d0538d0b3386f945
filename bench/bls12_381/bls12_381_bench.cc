// Costs of the BLS12-381 operations the e-cash scheme leans on.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

#include "crypto/bls12_381/bls12_381.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

Scalar random_scalar(std::mt19937_64& rng) {
  std::array<std::uint8_t, 64> b;
  for (auto& x : b)
    x = std::uint8_t(rng());
  return Scalar::from_bytes_wide(b);
}

std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_Pairing(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const G1 p = G1::generator() * random_scalar(rng);
  const G2 q = G2::generator() * random_scalar(rng);
  for (auto _ : state)
    benchmark::DoNotOptimize(pairing(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

// check_bilinear_pairing: one G2 prepared per call, the other cached.
void BM_PairingCheckOnePrepared(benchmark::State& state) {
  std::mt19937_64 rng(2);
  const Scalar x = random_scalar(rng);
  const G1 a = G1::generator() * random_scalar(rng);
  const G2 k = G2::generator() * random_scalar(rng);
  const G1 c = a * x;
  const G2Prepared g2(G2::generator());
  const G2 b = k;
  const G2Prepared d(k * x);
  (void)g2;
  for (auto _ : state) {
    const G2Prepared bp(b);
    benchmark::DoNotOptimize(pairings_equal(c, bp, a, d));
  }
}
BENCHMARK(BM_PairingCheckOnePrepared)->Unit(benchmark::kMicrosecond);

void BM_MillerLoop(benchmark::State& state) {
  const G2Prepared q(G2::generator());
  const MillerTerm term{G1::generator(), &q};
  for (auto _ : state)
    benchmark::DoNotOptimize(multi_miller_loop(std::span(&term, 1)));
}
BENCHMARK(BM_MillerLoop)->Unit(benchmark::kMicrosecond);

void BM_FinalExponentiation(benchmark::State& state) {
  const G2Prepared q(G2::generator());
  const MillerTerm term{G1::generator(), &q};
  const auto f = multi_miller_loop(std::span(&term, 1));
  for (auto _ : state)
    benchmark::DoNotOptimize(final_exponentiation(f));
}
BENCHMARK(BM_FinalExponentiation)->Unit(benchmark::kMicrosecond);

void BM_G2Prepare(benchmark::State& state) {
  const G2 q = G2::generator();
  for (auto _ : state)
    benchmark::DoNotOptimize(G2Prepared(q));
}
BENCHMARK(BM_G2Prepare)->Unit(benchmark::kMicrosecond);

void BM_G1Mul(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const G1 p = G1::generator() * random_scalar(rng);
  const Scalar k = random_scalar(rng);
  for (auto _ : state)
    benchmark::DoNotOptimize(p * k);
}
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);

void BM_G1MulVartime(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const G1 p = G1::generator() * random_scalar(rng);
  const Scalar k = random_scalar(rng);
  for (auto _ : state)
    benchmark::DoNotOptimize(p.mul_vartime(k));
}
BENCHMARK(BM_G1MulVartime)->Unit(benchmark::kMicrosecond);

void BM_G2Mul(benchmark::State& state) {
  std::mt19937_64 rng(4);
  const G2 p = G2::generator() * random_scalar(rng);
  const Scalar k = random_scalar(rng);
  for (auto _ : state)
    benchmark::DoNotOptimize(p * k);
}
BENCHMARK(BM_G2Mul)->Unit(benchmark::kMicrosecond);

void BM_G1Msm(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::vector<G1> points;
  std::vector<Scalar> scalars;
  for (int i = 0; i < state.range(0); ++i) {
    points.push_back(G1::generator() * random_scalar(rng));
    scalars.push_back(random_scalar(rng));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(msm(points, scalars));
}
BENCHMARK(BM_G1Msm)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_G1MsmVartime(benchmark::State& state) {
  std::mt19937_64 rng(6);
  std::vector<G1> points;
  std::vector<Scalar> scalars;
  for (int i = 0; i < state.range(0); ++i) {
    points.push_back(G1::generator() * random_scalar(rng));
    scalars.push_back(random_scalar(rng));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(msm_vartime(points, scalars));
}
BENCHMARK(BM_G1MsmVartime)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_HashG1(benchmark::State& state) {
  constexpr std::string_view kDst = "ZELECASH-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  const std::array<std::uint8_t, 48> msg{1, 2, 3};
  for (auto _ : state)
    benchmark::DoNotOptimize(hash_to_g1(msg, ascii(kDst)));
}
BENCHMARK(BM_HashG1)->Unit(benchmark::kMicrosecond);

void BM_G1Decompress(benchmark::State& state) {
  std::mt19937_64 rng(7);
  const auto bytes = (G1::generator() * random_scalar(rng)).to_compressed();
  for (auto _ : state)
    benchmark::DoNotOptimize(G1::from_compressed(bytes));
}
BENCHMARK(BM_G1Decompress)->Unit(benchmark::kMicrosecond);

void BM_G2Decompress(benchmark::State& state) {
  std::mt19937_64 rng(8);
  const auto bytes = (G2::generator() * random_scalar(rng)).to_compressed();
  for (auto _ : state)
    benchmark::DoNotOptimize(G2::from_compressed(bytes));
}
BENCHMARK(BM_G2Decompress)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
