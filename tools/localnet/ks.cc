/*
 * Measures the gap between two samples by walking their sorted values in step, then turns it into
 * a p-value through the limiting Kolmogorov distribution.
 */
#include "localnet/ks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tolvenmark::localnet {

double ks_statistic(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty())
    return 0;
  std::vector<double> x(a.begin(), a.end()), y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  const double n = static_cast<double>(x.size());
  const double m = static_cast<double>(y.size());
  std::size_t i = 0, j = 0;
  double d = 0;
  // Ties step both functions together before the distance is read.
  while (i < x.size() && j < y.size()) {
    // For {1, 2} and {2, 3}, v = 1 gives |1/2 - 0| and v = 2 gives |1 - 1/2|, so d is 0.5.
    const double v = std::min(x[i], y[j]);
    while (i < x.size() && x[i] == v)
      ++i;
    while (j < y.size() && y[j] == v)
      ++j;
    d = std::max(d, std::abs(static_cast<double>(i) / n - static_cast<double>(j) / m));
  }
  // Once one sample is used up its function stays at 1 and the other only climbs towards it, so
  // the rest cannot widen the gap.
  return d;
}

double kolmogorov_survival(double x) {
  if (x <= 0)
    return 1;
  // The alternating series converges slowly for small x; there the theta
  // form of the distribution function converges at once.
  if (x < 1.18) {
    const double pi2 = std::numbers::pi * std::numbers::pi;
    double sum = 0;
    for (int k = 1; k <= 50; ++k) {
      const double odd = 2.0 * k - 1;
      sum += std::exp(-odd * odd * pi2 / (8 * x * x));
    }
    return 1 - std::sqrt(2 * std::numbers::pi) / x * sum;
  }
  double sum = 0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * x * x);
    sum += (k % 2 == 1 ? term : -term);
    if (term < 1e-17)
      break;
  }
  return std::clamp(2 * sum, 0.0, 1.0);
}

double ks_p_value(double d, double n, double m) {
  if (n <= 0 || m <= 0)
    return 1;
  // For n = m = 100 and d = 0.2 the argument is sqrt(50) * 0.2, about 1.414, and the result about
  // 0.037.
  return kolmogorov_survival(std::sqrt(n * m / (n + m)) * d);
}

}  // namespace tolvenmark::localnet
