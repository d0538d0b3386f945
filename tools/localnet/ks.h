// The two-sample Kolmogorov–Smirnov test: how far apart the empirical
// distributions of two samples are, and how likely so large a gap is when
// both come from one distribution.
#pragma once

#include <span>

namespace tolvenmark::localnet {

// The largest distance between the two empirical distribution functions.
// Zero when either sample is empty.
double ks_statistic(std::span<const double> a, std::span<const double> b);

// P(K > x) for the limiting Kolmogorov distribution K.
double kolmogorov_survival(double x);

// The asymptotic p-value of `d` for samples of sizes n and m.
double ks_p_value(double d, double n, double m);

}  // namespace tolvenmark::localnet
