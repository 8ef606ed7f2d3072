/*
 * Small array helpers that the signal measures build on. They read their input through spans and
 * return new values, so the caller's data stays unchanged. Short or empty input gives an empty or
 * NaN result, and only mismatched lengths in subtraction throw.
 */
#include "kestrovia/util/measures/measure_math.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <stdexcept>

namespace kestrovia::measure_math {

std::vector<double> diff(std::span<const double> x) {
  std::vector<double> out;
  // Also keeps the unsigned size() - 1 below from wrapping round on empty input.
  if (x.size() < 2) return out;
  out.reserve(x.size() - 1);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) out.push_back(x[i + 1] - x[i]);
  return out;
}

double max(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  double best = x[0];
  for (double v : x) {
    // Needs its own test because every comparison with NaN is false: the next line would silently
    // skip it.
    if (std::isnan(v)) return v;
    if (v > best) best = v;
  }
  return best;
}

std::optional<std::size_t> first_equal(std::span<const double> x, double target, std::size_t from) {
  for (std::size_t i = from; i < x.size(); ++i) {
    if (x[i] == target) return i;
  }
  return std::nullopt;
}

std::vector<double> slice(std::span<const double> x, long long start, long long stop) {
  const auto n = static_cast<long long>(x.size());
  auto clamp = [n](long long i) {
    // For five values, -2 becomes 3, while -9 becomes -4 and is then raised to 0.
    if (i < 0) i += n;
    return std::min(std::max(i, 0LL), n);
  };
  start = clamp(start);
  stop = clamp(stop);
  if (stop <= start) return {};
  return {x.begin() + start, x.begin() + stop};
}

std::vector<double> subtract(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) {
    throw std::length_error("operands could not be broadcast together with shapes (" + std::to_string(a.size()) +
                            ",) (" + std::to_string(b.size()) + ",)");
  }
  std::vector<double> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

std::vector<double> linspace(double start, double stop, std::size_t count) {
  std::vector<double> out(count);
  if (count == 0) return out;
  if (count == 1) {
    out[0] = start;
    return out;
  }
  // There is one gap fewer than there are values: 0 to 1 in 5 values gives steps of 0.25.
  const double step = (stop - start) / static_cast<double>(count - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(i) * step + start;
  // Set directly, since the multiplied step can miss the end point by a rounding error.
  out.back() = stop;
  return out;
}

}  // namespace kestrovia::measure_math
