// Statistics and interpolation with numpy's default semantics.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace dsp {

// Arithmetic mean; NaN for an empty input. Sums follow numpy's pairwise order, so means
// and variances match numpy to the last bit.
double mean(std::span<const double> x);
// Population variance (divisor n) and standard deviation; NaN for an empty input.
double variance(std::span<const double> x);
double stddev(std::span<const double> x);

// Median (mean of the two middle values for an even count). NaN when x is empty or
// holds a NaN.
double median(std::span<const double> x);

// q-th percentile, q in [0, 100], linear interpolation between order statistics
// (numpy's default method). NaN when x is empty or holds a NaN.
// Throws std::invalid_argument for q outside [0, 100].
double percentile(std::span<const double> x, double q);

// Piecewise-linear interpolation of (xp, fp) at the points x, as numpy.interp: xp must be
// increasing (not checked); points below xp[0] take `left` (default fp[0]), above
// xp.back() take `right` (default fp.back()); a NaN point gives NaN.
// Throws std::invalid_argument when xp is empty or xp and fp differ in length.
std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left = std::nullopt, std::optional<double> right = std::nullopt);

}  // namespace dsp
