#include "dsp/savgol.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dsp {

std::vector<double> savgol_coeffs(std::size_t window_length, int polyorder, int deriv, double delta,
                                  std::optional<double> pos, SavgolUse use) {
  if (polyorder < 0) throw std::invalid_argument("savgol_coeffs: polyorder must be nonnegative.");
  if (deriv < 0) throw std::invalid_argument("savgol_coeffs: deriv must be nonnegative.");
  if (static_cast<std::size_t>(polyorder) >= window_length) {
    throw std::invalid_argument("savgol_coeffs: polyorder must be less than window_length.");
  }
  const std::size_t half = window_length / 2;
  const double centre = window_length % 2 == 0 ? static_cast<double>(half) - 0.5 : static_cast<double>(half);
  const double p = pos.value_or(centre);
  if (!(p >= 0.0 && p < static_cast<double>(window_length))) {
    throw std::invalid_argument("savgol_coeffs: pos must be nonnegative and less than window_length.");
  }
  if (deriv > polyorder) return std::vector<double>(window_length, 0.0);

  // Sample positions relative to pos, scaled to at most 1 in size for a well-conditioned fit
  // (the scaling changes the rows of the system by constant factors, not its solution).
  const std::size_t w = window_length;
  const std::size_t cols = static_cast<std::size_t>(polyorder) + 1;
  std::vector<double> t(w);
  for (std::size_t i = 0; i < w; ++i) t[i] = static_cast<double>(i) - p;
  if (use == SavgolUse::conv) std::reverse(t.begin(), t.end());
  double s = 0.0;
  for (double v : t) s = std::max(s, std::abs(v));
  if (s == 0.0) s = 1.0;

  // M = A^T: w rows, one column per power of t / s.
  std::vector<std::vector<double>> m(cols, std::vector<double>(w));  // column-major
  for (std::size_t k = 0; k < cols; ++k) {
    for (std::size_t i = 0; i < w; ++i) m[k][i] = std::pow(t[i] / s, static_cast<double>(k));
  }
  // Right-hand side: the deriv-th derivative at pos, deriv! / delta^deriv, scaled like the rows.
  std::vector<double> y(cols, 0.0);
  double factorial = 1.0;
  for (int k = 2; k <= deriv; ++k) factorial *= k;
  y[static_cast<std::size_t>(deriv)] = factorial / std::pow(delta, deriv) / std::pow(s, deriv);

  // Householder QR of M; the minimum-norm solution of M^T c = y is c = Q u with R^T u = y.
  std::vector<std::vector<double>> reflectors;
  std::vector<double> r_diag(cols);
  for (std::size_t k = 0; k < cols; ++k) {
    std::vector<double>& col = m[k];
    double norm = 0.0;
    for (std::size_t i = k; i < w; ++i) norm += col[i] * col[i];
    norm = std::sqrt(norm);
    const double alpha = col[k] > 0.0 ? -norm : norm;
    std::vector<double> v(w, 0.0);
    for (std::size_t i = k; i < w; ++i) v[i] = col[i];
    v[k] -= alpha;
    double vnorm2 = 0.0;
    for (std::size_t i = k; i < w; ++i) vnorm2 += v[i] * v[i];
    for (std::size_t j = k; j < cols; ++j) {
      std::vector<double>& c = m[j];
      double dot = 0.0;
      for (std::size_t i = k; i < w; ++i) dot += v[i] * c[i];
      const double f = vnorm2 > 0.0 ? 2.0 * dot / vnorm2 : 0.0;
      for (std::size_t i = k; i < w; ++i) c[i] -= f * v[i];
    }
    r_diag[k] = m[k][k];
    reflectors.push_back(std::move(v));
  }
  // R^T u = y, forward substitution (R[i][k] = m[k][i] for i <= k).
  std::vector<double> u(cols, 0.0);
  for (std::size_t k = 0; k < cols; ++k) {
    double acc = y[k];
    for (std::size_t i = 0; i < k; ++i) acc -= m[k][i] * u[i];
    u[k] = acc / r_diag[k];
  }
  std::vector<double> c(w, 0.0);
  for (std::size_t k = 0; k < cols; ++k) c[k] = u[k];
  for (std::size_t kk = cols; kk-- > 0;) {
    const std::vector<double>& v = reflectors[kk];
    double vnorm2 = 0.0;
    double dot = 0.0;
    for (std::size_t i = kk; i < w; ++i) {
      vnorm2 += v[i] * v[i];
      dot += v[i] * c[i];
    }
    if (vnorm2 == 0.0) continue;
    const double f = 2.0 * dot / vnorm2;
    for (std::size_t i = kk; i < w; ++i) c[i] -= f * v[i];
  }
  return c;
}

}  // namespace dsp
