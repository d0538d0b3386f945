// Costs of the BLS12-381 operations the e-cash scheme leans on.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bls12_381/bls12_381.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

// Times field, curve and pairing operations on inputs that are fixed from run to run, drawn from
// generators with constant seeds or taken from the group generators. Setup stays outside the timed
// loops, so a figure covers the operation named. In console format the results pass through a
// reporter that keeps nanoseconds per operation by benchmark name, and after the last run it
// prints a table that divides them by the time of one Fp multiplication. The table finds its rows
// by these names, so renaming a benchmark or changing its arguments means changing the table too.
Scalar random_scalar(std::mt19937_64& rng) {
  std::array<std::uint8_t, 64> b;
  // Each byte takes the low 8 bits of a fresh 64-bit draw, so one scalar advances the generator by
  // 64 steps.
  for (auto& x : b)
    x = std::uint8_t(rng());
  return Scalar::from_bytes_wide(b);
}

// The span borrows the characters without copying them, so the text behind the view must outlive
// its use. No terminating zero is counted.
std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using internal::Fp;
using internal::Fp12;
using internal::Fp2;

Fp random_fp(std::mt19937_64& rng) {
  std::array<internal::u64, 6> l;
  for (auto& x : l)
    x = rng();
  // Clearing the top four bits keeps the value below 2^380, and so below the 381-bit modulus,
  // whose top limb starts 0x1a01. Without the mask a draw could exceed the modulus and would not
  // be canonical.
  l[5] &= 0x0fffffffffffffffULL;
  return Fp::from_canonical(l);
}
Fp2 random_fp2(std::mt19937_64& rng) {
  // Braces evaluate their elements from left to right, so the two draws land in a fixed order and
  // a seed gives the same element with any compiler. Function arguments would not promise that.
  return {random_fp(rng), random_fp(rng)};
}
Fp12 random_fp12(std::mt19937_64& rng) {
  Fp12 f;
  // The six Fp2 coefficients make up the twelve Fp values of the element. The order of this list
  // decides which draws go where.
  for (Fp2* c : {&f.c0.c0, &f.c0.c1, &f.c0.c2, &f.c1.c0, &f.c1.c1, &f.c1.c2})
    *c = random_fp2(rng);
  return f;
}
// An element of the cyclotomic subgroup: f^((p^6 - 1)(p^2 + 1)).
Fp12 cyclotomic_element(std::mt19937_64& rng) {
  const Fp12 f = random_fp12(rng);
  // Conjugation equals raising to p^6, so the product with the inverse is f^(p^6 - 1).
  const Fp12 t = f.conjugate() * f.invert();
  // frobenius2 raises t to p^2, and the further factor t supplies the + 1 of the exponent p^2 + 1.
  return t.frobenius2() * t;
}

// Each field loop feeds its result back in, so the figure is the latency of one operation.
void BM_FpMul(benchmark::State& state) {
  // The constant seed gives the same operands in each run, so figures from two builds compare like
  // with like.
  std::mt19937_64 rng(11);
  Fp a = random_fp(rng);
  const Fp b = random_fp(rng);
  for (auto _ : state) {
    a = a * b;
    // Marks the result as used, so the compiler can't drop the chain of multiplications.
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMul);

// A chain of squarings, as in the exponentiations of square roots.
void BM_FpSquare(benchmark::State& state) {
  std::mt19937_64 rng(11);
  Fp a = random_fp(rng);
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpSquare);

void BM_FpAdd(benchmark::State& state) {
  std::mt19937_64 rng(12);
  Fp a = random_fp(rng);
  const Fp b = random_fp(rng);
  for (auto _ : state) {
    a = a + b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpAdd);

void BM_FpSub(benchmark::State& state) {
  std::mt19937_64 rng(13);
  Fp a = random_fp(rng);
  const Fp b = random_fp(rng);
  for (auto _ : state) {
    a = a - b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpSub);

void BM_FpInvert(benchmark::State& state) {
  std::mt19937_64 rng(14);
  Fp a = random_fp(rng);
  for (auto _ : state) {
    // Inverting twice gives the start value back, so the loop alternates between two inputs, a and
    // its inverse.
    a = a.invert();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpInvert);

void BM_Fp2Mul(benchmark::State& state) {
  std::mt19937_64 rng(15);
  Fp2 a = random_fp2(rng);
  const Fp2 b = random_fp2(rng);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Fp2Mul);

void BM_Fp2Square(benchmark::State& state) {
  std::mt19937_64 rng(16);
  Fp2 a = random_fp2(rng);
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Fp2Square);

void BM_Fp12Mul(benchmark::State& state) {
  std::mt19937_64 rng(17);
  Fp12 a = random_fp12(rng);
  const Fp12 b = random_fp12(rng);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Fp12Mul);

void BM_Fp12Square(benchmark::State& state) {
  std::mt19937_64 rng(18);
  Fp12 a = random_fp12(rng);
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Fp12Square);

void BM_CyclotomicSquare(benchmark::State& state) {
  std::mt19937_64 rng(19);
  // The short squaring formula holds just for elements of the cyclotomic subgroup, so a plain
  // random Fp12 won't do here. Squares stay in the subgroup, so the chain keeps the condition by
  // itself.
  Fp12 a = cyclotomic_element(rng);
  for (auto _ : state) {
    a = a.cyclotomic_square();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_CyclotomicSquare);

void BM_G2Double(benchmark::State& state) {
  std::mt19937_64 rng(20);
  G2 p = G2::generator() * random_scalar(rng);
  for (auto _ : state) {
    // The group has odd prime order, so doubling a point other than the identity never reaches the
    // identity, however long the chain runs.
    p = p.dbl();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_G2Double);

void BM_G2Add(benchmark::State& state) {
  std::mt19937_64 rng(21);
  G2 p = G2::generator() * random_scalar(rng);
  const G2 q = G2::generator() * random_scalar(rng);
  for (auto _ : state) {
    // After n rounds p is its start value plus n times q. Meeting q, its negative or the identity
    // on the way is practically impossible, so this measures the general case of addition.
    p = p + q;
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_G2Add);

void BM_Pairing(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const G1 p = G1::generator() * random_scalar(rng);
  const G2 q = G2::generator() * random_scalar(rng);
  // The inputs stay the same and the result is not fed back, unlike in the field loops.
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
  // Builds an equation that holds: c is x times a and d comes from x times k, so both sides equal
  // e(a, k)^x. With x = 3, e(3a, k) = e(a, 3k) = e(a, k)^3.
  const G1 c = a * x;
  const G2Prepared g2(G2::generator());
  const G2 b = k;
  const G2Prepared d(k * x);
  (void)g2;
  for (auto _ : state) {
    // Preparing b belongs inside the loop because its cost is part of the figure. The other
    // prepared point, d, was built before timing began.
    const G2Prepared bp(b);
    benchmark::DoNotOptimize(pairings_equal(c, bp, a, d));
  }
}
BENCHMARK(BM_PairingCheckOnePrepared)->Unit(benchmark::kMicrosecond);

void BM_MillerLoop(benchmark::State& state) {
  const G2Prepared q(G2::generator());
  // The term holds a pointer to q, so q must be declared first and stay alive as long as the term
  // is used.
  const MillerTerm term{G1::generator(), &q};
  for (auto _ : state)
    benchmark::DoNotOptimize(multi_miller_loop(std::span(&term, 1)));
}
BENCHMARK(BM_MillerLoop)->Unit(benchmark::kMicrosecond);

void BM_FinalExponentiation(benchmark::State& state) {
  const G2Prepared q(G2::generator());
  const MillerTerm term{G1::generator(), &q};
  // The Miller loop runs once, ahead of timing, and leaves a realistic input for the final
  // exponentiation.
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
  // The same seed as in BM_G1Mul gives the same point and scalar, so the two figures differ by the
  // method alone. Change both seeds together. A variable-time figure holds for this one scalar.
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
  // The argument sets the number of terms. One scalar is drawn for the point and one for its
  // factor, and all of this happens before timing.
  for (int i = 0; i < state.range(0); ++i) {
    points.push_back(G1::generator() * random_scalar(rng));
    scalars.push_back(random_scalar(rng));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(msm(points, scalars));
}
// The argument becomes part of the run name, as in BM_G1Msm/64. The cost table looks up the
// 64-point run, while the 8-point run appears in the console rows alone.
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

// The e-cash spend's commitments are sums of two to four G2 terms.
void BM_G2Msm(benchmark::State& state) {
  std::mt19937_64 rng(9);
  std::vector<G2> points;
  std::vector<Scalar> scalars;
  for (int i = 0; i < state.range(0); ++i) {
    points.push_back(G2::generator() * random_scalar(rng));
    scalars.push_back(random_scalar(rng));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(msm(points, scalars));
}
BENCHMARK(BM_G2Msm)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Multiplication of a fixed point through its precomputed table, and the
// cost of building the table.
template <typename P, typename Table>
void BM_FixedBaseMul(benchmark::State& state) {
  std::mt19937_64 rng(10);
  // The table is built before timing, so the loop shows what a multiplication costs once the table
  // exists. BM_FixedBaseBuild gives the price of the table for the same point, as its seed is the
  // same.
  const Table table(P::generator() * random_scalar(rng));
  const Scalar k = random_scalar(rng);
  for (auto _ : state)
    benchmark::DoNotOptimize(table * k);
}
// Name replaces the template spelling with the plain name that the cost table searches for.
// Without it the row would be missing from the table.
BENCHMARK(BM_FixedBaseMul<G1, G1FixedBase>)->Name("BM_G1FixedBaseMul")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBaseMul<G2, G2FixedBase>)->Name("BM_G2FixedBaseMul")->Unit(benchmark::kMicrosecond);

template <typename P, typename Table>
void BM_FixedBaseBuild(benchmark::State& state) {
  std::mt19937_64 rng(10);
  const P p = P::generator() * random_scalar(rng);
  for (auto _ : state) {
    const Table table(p);
    // Passing the address makes the whole table count as used without copying it. Destroying the
    // table at the end of the round is timed as well.
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_FixedBaseBuild<G1, G1FixedBase>)->Name("BM_G1FixedBaseBuild")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedBaseBuild<G2, G2FixedBase>)->Name("BM_G2FixedBaseBuild")->Unit(benchmark::kMicrosecond);

void BM_HashG1(benchmark::State& state) {
  constexpr std::string_view kDst = "ZELECASH-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  // The bytes after 1, 2, 3 are zero, so the message has its full length of 48 bytes.
  const std::array<std::uint8_t, 48> msg{1, 2, 3};
  for (auto _ : state)
    benchmark::DoNotOptimize(hash_to_g1(msg, ascii(kDst)));
}
BENCHMARK(BM_HashG1)->Unit(benchmark::kMicrosecond);

void BM_G1Decompress(benchmark::State& state) {
  std::mt19937_64 rng(7);
  // The encoding comes from a real group element, so the loop times the decoding of a valid point
  // and not an early rejection.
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

// Keeps every run's time per iteration, so that the closing table can count
// each operation in Fp multiplications of the same run.
class CostReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the times first and then hands the same runs to the base class, so the usual console
  // rows still appear.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // CPU time, since the machine may be shared; with repetitions the median stands
      // for the row, a single run for itself.
      const std::string name = run.run_name.str();
      // Aggregates such as mean and median share the run name of their repetitions, so the
      // aggregate name has to tell them apart.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Repetitions overwrite one another until the median arrives and replaces them. From then on
      // a single run can't displace it. Times of 30, 34 and 32 leave 32 from the last run, then
      // the median, also 32.
      if (run.run_type == Run::RT_Iteration && !median_seen_.contains(name))
        ns_[name] = run.GetAdjustedCPUTime() * unit_ns(run.time_unit);
      if (median) {
        median_seen_[name] = true;
        ns_[name] = run.GetAdjustedCPUTime() * unit_ns(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Call this after the benchmarks have run, since it reads what ReportRuns collected. If a filter
  // left out BM_FpMul it prints nothing, because each cost is a quotient by that time.
  void print_costs() const {
    const auto mul = ns_.find("BM_FpMul");
    if (mul == ns_.end() || mul->second <= 0)
      return;
    struct Row {
      const char* label;
      const char* bench;
      double yardstick;  // The reference's cost in its own Fp multiplications; 0 when unknown.
    };
    // The order here is the order of printing. The second column must match the run name exactly,
    // argument suffix included, or the row is silently dropped. Both 64-point G1 sums are held
    // against the same yardstick.
    static constexpr Row kRows[] = {
        {"pairing", "BM_Pairing", 19563},
        {"two pairings checked against one", "BM_PairingCheckOnePrepared", 24802},
        {"Miller loop, prepared lines", "BM_MillerLoop", 5771},
        {"final exponentiation", "BM_FinalExponentiation", 11162},
        {"G2 line precomputation", "BM_G2Prepare", 2236},
        {"G1 scalar multiplication (ct)", "BM_G1Mul", 2578},
        {"G1 scalar multiplication (vartime)", "BM_G1MulVartime", 0},
        {"G2 scalar multiplication (ct)", "BM_G2Mul", 5352},
        {"hash to G1", "BM_HashG1", 1817},
        {"G1 decompression + subgroup check", "BM_G1Decompress", 1770},
        {"G2 decompression + subgroup check", "BM_G2Decompress", 2482},
        {"G1 MSM of 64 points (ct)", "BM_G1Msm/64", 56416},
        {"G1 MSM of 64 points (vartime)", "BM_G1MsmVartime/64", 56416},
        {"G2 MSM of 2 points (ct)", "BM_G2Msm/2", 0},
        {"G2 MSM of 4 points (ct)", "BM_G2Msm/4", 0},
        {"G1 fixed-base multiplication (ct)", "BM_G1FixedBaseMul", 0},
        {"G2 fixed-base multiplication (ct)", "BM_G2FixedBaseMul", 0},
        {"G1 fixed-base table", "BM_G1FixedBaseBuild", 0},
        {"G2 fixed-base table", "BM_G2FixedBaseBuild", 0},
        {"Fp inversion", "BM_FpInvert", 77},
        {"Fp squaring", "BM_FpSquare", 0},
        {"Fp addition", "BM_FpAdd", 0},
        {"Fp subtraction", "BM_FpSub", 0},
        {"Fp2 multiplication", "BM_Fp2Mul", 3.3},
        {"Fp2 squaring", "BM_Fp2Square", 0},
        {"Fp12 multiplication", "BM_Fp12Mul", 65},
        {"Fp12 squaring", "BM_Fp12Square", 0},
        {"cyclotomic squaring", "BM_CyclotomicSquare", 28},
        {"G2 doubling", "BM_G2Double", 0},
        {"G2 addition", "BM_G2Add", 0},
    };
    std::printf("\nCost in Fp multiplications of this run (one Fp multiplication = %.2f ns)\n",
                mul->second);
    std::printf("%-36s %12s %12s %12s %7s\n", "operation", "ns", "Fp muls", "yardstick",
                "ratio");
    for (const auto& row : kRows) {
      // A benchmark that was filtered out has no entry, and its row is skipped.
      const auto it = ns_.find(row.bench);
      if (it == ns_.end())
        continue;
      // With 20 ns per Fp multiplication, a pairing of 400000 ns costs 20000 multiplications.
      // Against the yardstick of 19563 that prints a ratio of 1.02.
      const double cost = it->second / mul->second;
      // A yardstick of 0 prints dashes, which also avoids dividing by it.
      if (row.yardstick > 0)
        std::printf("%-36s %12.1f %12.1f %12.1f %7.2f\n", row.label, it->second, cost,
                    row.yardstick, cost / row.yardstick);
      else
        std::printf("%-36s %12.1f %12.1f %12s %7s\n", row.label, it->second, cost, "-", "-");
    }
  }

 private:
  // Gives the factor from a run's display unit to nanoseconds, so rows registered in different
  // units can be divided. A reading of 500 in microseconds becomes 500000.
  static double unit_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }
  // Nanoseconds per iteration, keyed by run name.
  std::map<std::string, double> ns_;
  // Only the presence of a name counts; the stored value is never read.
  std::map<std::string, bool> median_seen_;
};

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381

// The display format as the library parsed it from the flags and the
// environment; its header does not declare it.
namespace benchmark {
// Name, namespace and type must agree with the library's definition. A wrong type may pass the
// linker unnoticed.
extern std::string FLAGS_benchmark_format;
}

int main(int argc, char** argv) {
  // Has to come first: it removes the flags it knows from argv, so that what remains can be
  // reported as unrecognized, and it sets the format read below.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // The cost table follows the console table only: json and csv stay as the
  // library prints them, so scripts read this bench like every other.
  if (benchmark::FLAGS_benchmark_format != "console") {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  // A reporter passed in explicitly takes the place of the one chosen by the format flag, so it is
  // used just for console output.
  tolvenmark::crypto::bls12_381::CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_costs();
  benchmark::Shutdown();
  return 0;
}
