#include "kestrovia/util/measures/measure_math.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <stdexcept>

namespace kestrovia::measure_math {
namespace {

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
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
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

std::vector<double> diff(std::span<const double> x) {
  std::vector<double> out;
  if (x.size() < 2) return out;
  out.reserve(x.size() - 1);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) out.push_back(x[i + 1] - x[i]);
  return out;
}

double mean(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  return numpy_sum(x.data(), x.size()) / static_cast<double>(x.size());
}

double variance(std::span<const double> x) {
  const double m = mean(x);
  if (x.empty()) return m;
  std::vector<double> squares(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) squares[i] = (x[i] - m) * (x[i] - m);
  return numpy_sum(squares.data(), squares.size()) / static_cast<double>(x.size());
}

double max(std::span<const double> x) {
  if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
  double best = x[0];
  for (double v : x) {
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
  const double step = (stop - start) / static_cast<double>(count - 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(i) * step + start;
  out.back() = stop;
  return out;
}

}  // namespace kestrovia::measure_math
