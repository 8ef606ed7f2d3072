/*
 * Builds Blackman, Hann and Hamming windows through one cosine-series routine, the three differing
 * only in their coefficients.
 */
#include "dsp/windows.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace dsp {
namespace {

// sum_k a[k] * cos(k * t), t running from -pi to pi in equal steps (as numpy's linspace).
std::vector<double> cosine_sum(std::size_t m, bool sym, std::initializer_list<double> a) {
  if (m <= 1) return std::vector<double>(m, 1.0);
  // A periodic window is laid out over m + 1 points and the last is left off: m = 4 gives n = 5
  // and t = -pi, -pi/2, 0, pi/2.
  const std::size_t n = sym ? m : m + 1;
  const double start = -std::numbers::pi;
  const double step = (std::numbers::pi - start) / static_cast<double>(n - 1);
  std::vector<double> w(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    // The end point is set directly because the product could round slightly off pi.
    const double t = i == n - 1 ? std::numbers::pi : static_cast<double>(i) * step + start;
    double k = 0.0;
    for (double coeff : a) {
      w[i] += coeff * std::cos(k * t);
      k += 1.0;
    }
  }
  return w;
}

}  // namespace

std::vector<double> blackman(std::size_t m, bool sym) { return cosine_sum(m, sym, {0.42, 0.50, 0.08}); }
std::vector<double> hann(std::size_t m, bool sym) { return cosine_sum(m, sym, {0.5, 0.5}); }
std::vector<double> hamming(std::size_t m, bool sym) { return cosine_sum(m, sym, {0.54, 0.46}); }

}  // namespace dsp
