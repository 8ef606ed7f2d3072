/*
 * Computes averages, spreads, percentiles and piecewise-linear interpolation, fixing the order of
 * floating-point steps so that rounding agrees with numpy. Means and variances go through
 * numpy_sum, which cuts the input into blocks and hands them to pairwise_sum. The standard
 * deviation and the median are thin wrappers over variance and percentile. Calls share no state,
 * and the sort works on a copy, so the caller's data stays as it was.
 */
#include "dsp/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool has_nan(std::span<const double> x) {
  return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

// a + (b - a) * t, written as numpy writes it for each half of [0, 1].
double lerp(double a, double b, double t) {
  const double diff = b - a;
  // Starting from the nearer end returns exactly a at t = 0 and exactly b at t = 1, provided diff
  // is finite.
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// numpy's pairwise summation, so sums and means match numpy to the last bit.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    // The grouping decides the rounding, so regrouping these additions can change the last bits.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // Rounding the left part down to a multiple of 8 leaves any odd tail to the right part: n = 300
  // splits into 144 and 156.
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// numpy reduces in blocks of its 8192-element buffer, each block summed pairwise.
double numpy_sum(const double* a, std::size_t n) {
  constexpr std::size_t kBuffer = 8192;
  double res = 0.0;
  for (std::size_t i = 0; i < n; i += kBuffer) res += pairwise_sum(a + i, std::min(kBuffer, n - i));
  return res;
}

}  // namespace

double mean(std::span<const double> x) {
  if (x.empty()) return kNaN;
  return numpy_sum(x.data(), x.size()) / static_cast<double>(x.size());
}

double variance(std::span<const double> x) {
  if (x.empty()) return kNaN;
  const double m = mean(x);
  std::vector<double> squares(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) squares[i] = (x[i] - m) * (x[i] - m);
  return numpy_sum(squares.data(), squares.size()) / static_cast<double>(x.size());
}

double stddev(std::span<const double> x) { return std::sqrt(variance(x)); }

double median(std::span<const double> x) { return percentile(x, 50.0); }

double percentile(std::span<const double> x, double q) {
  // Written as a negated range test so that a NaN q, which fails both comparisons, is rejected
  // too.
  if (!(q >= 0.0 && q <= 100.0)) throw std::invalid_argument("percentile: q must be in the range [0, 100]");
  // A NaN would break the strict ordering std::sort relies on, so it must be caught before the
  // sort.
  if (x.empty() || has_nan(x)) return kNaN;
  std::vector<double> sorted(x.begin(), x.end());
  std::sort(sorted.begin(), sorted.end());
  // Four values with q = 50 give index 1.5, so lo = 1, hi = 2 and gamma = 0.5. With q = 100 the
  // index is 3, and the clamp keeps hi at 3.
  const double index = static_cast<double>(sorted.size() - 1) * (q / 100.0);
  const double below = std::floor(index);
  const double gamma = index - below;
  const auto last = static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::clamp(below, 0.0, last));
  const auto hi = static_cast<std::size_t>(std::clamp(below + 1.0, 0.0, last));
  return lerp(sorted[lo], sorted[hi], gamma);
}

std::vector<double> interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
                           std::optional<double> left, std::optional<double> right) {
  if (xp.empty()) throw std::invalid_argument("interp: array of sample points is empty");
  if (xp.size() != fp.size()) throw std::invalid_argument("interp: fp and xp are not of the same length");
  const double left_value = left.value_or(fp.front());
  const double right_value = right.value_or(fp.back());
  const std::size_t n = xp.size();
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      y[i] = v;
    } else if (v < xp.front()) {
      y[i] = left_value;
    } else if (v > xp.back()) {
      y[i] = right_value;
    } else if (v == xp.back()) {
      y[i] = fp.back();
    } else {
      // xp[j] <= v < xp[j + 1]
      const auto it = std::upper_bound(xp.begin(), xp.end(), v);
      // upper_bound steps past equal entries: for xp = {0, 10, 20} and v = 10 it stops at 2,
      // giving j = 1.
      const auto j = static_cast<std::size_t>(it - xp.begin()) - 1;
      if (j + 1 >= n) {
        y[i] = fp[j];
        continue;
      }
      const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
      double r = slope * (v - xp[j]) + fp[j];
      // Infinite samples can make the first form NaN, so it is retried from the right end. Two
      // equal infinities defeat both forms, and their common value is used.
      if (std::isnan(r)) {
        r = slope * (v - xp[j + 1]) + fp[j + 1];
        if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
      }
      y[i] = r;
    }
  }
  return y;
}

}  // namespace dsp
