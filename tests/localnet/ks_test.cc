// The anonymity tool's statistics: the two-sample Kolmogorov–Smirnov distance
// and the limiting Kolmogorov distribution its p-value is read from.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "localnet/ks.h"

namespace tolvenmark::localnet {
namespace {

TEST(KolmogorovSmirnov, DistanceBetweenEmpiricalDistributions) {
  struct Case {
    const char* what;
    std::vector<double> a, b;
    double d;
  };
  const Case cases[] = {
      {"same sample", {3, 1, 2}, {2, 3, 1}, 0},
      {"interleaved", {1, 2, 3}, {1.5, 2.5, 3.5, 4.5}, 0.5},
      {"disjoint", {1, 2}, {5, 6, 7}, 1},
      // A shared value steps both functions at once: reading between the two
      // steps would give 2/3.
      {"ties", {1, 1, 2}, {1, 2, 2}, 1.0 / 3},
      {"unsorted, one inside the other", {10, 0}, {4, 6, 5}, 0.5},
      {"empty side", {}, {1, 2}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ks_statistic(c.a, c.b), c.d, 1e-12) << c.what;
    EXPECT_NEAR(ks_statistic(c.b, c.a), c.d, 1e-12) << c.what << " (swapped)";
  }
}

TEST(KolmogorovSmirnov, SurvivalMatchesTheKolmogorovTable) {
  // The distribution's median and the usual critical values, and one point
  // from each of the two series' ranges.
  struct Case {
    double x, p;
  };
  const Case cases[] = {
      {0.0, 1.0},       {0.5, 0.96394},   {0.8276, 0.5000}, {1.0, 0.27000},   {1.0727, 0.2},
      {1.2238, 0.1000}, {1.3581, 0.0500}, {1.6276, 0.0100}, {1.9495, 0.0010}, {3.0, 3.046e-8},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(kolmogorov_survival(c.x), c.p, c.p * 2e-3) << "x = " << c.x;
  // The two series meet without a jump.
  EXPECT_NEAR(kolmogorov_survival(1.18 - 1e-9), kolmogorov_survival(1.18 + 1e-9), 1e-8);
}

TEST(KolmogorovSmirnov, PValueScalesTheDistanceBySampleSizes) {
  // sqrt(n m / (n + m)) = 50 for two samples of 5,000: d = 0.027162 is the
  // 5 % point.
  EXPECT_NEAR(ks_p_value(1.3581 / 50, 5000, 5000), 0.05, 1e-4);
  EXPECT_NEAR(ks_p_value(0, 10, 10), 1, 1e-12);
  EXPECT_EQ(ks_p_value(0.5, 0, 10), 1);
}

}  // namespace
}  // namespace tolvenmark::localnet
