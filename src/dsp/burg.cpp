/*
 * Fits an autoregressive model to a series and evaluates its power spectrum on a uniform frequency
 * grid. burg_psd chains the two steps: arburg yields coefficients and error power, and ar_spectrum
 * turns them into densities. The cosine and sine tables of the second step are shared between
 * calls and threads through a small cache under a mutex; the rest of the work is local to the
 * call.
 */
#include "dsp/burg.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace dsp {
namespace {

// cos and sin of 2 pi j / n for j = 0 .. n - 1, kept for the few grid sizes in use.
struct Twiddles {
  std::size_t n = 0;
  std::vector<double> cos;
  std::vector<double> sin;
};

// Looks n up in the cache and builds the table under the lock on a miss. The shared pointer keeps
// a table alive for its caller even after the cache has dropped it.
std::shared_ptr<const Twiddles> twiddles(std::size_t n) {
  static std::mutex lock;
  static std::vector<std::shared_ptr<const Twiddles>> cache;
  constexpr std::size_t kKept = 4;
  const std::lock_guard<std::mutex> guard(lock);
  for (const auto& t : cache) {
    if (t->n == n) return t;
  }
  auto t = std::make_shared<Twiddles>();
  t->n = n;
  t->cos.resize(n);
  t->sin.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
    t->cos[j] = std::cos(angle);
    t->sin[j] = std::sin(angle);
  }
  // A hit does not move its entry, so the table dropped is the one built earliest, not the one
  // least recently used.
  if (cache.size() == kKept) cache.erase(cache.begin());
  cache.push_back(t);
  return t;
}

}  // namespace

BurgModel arburg(std::span<const double> x, std::size_t order) {
  if (x.size() <= order) throw std::invalid_argument("arburg: the series must be longer than the model order");
  std::vector<double> f(x.begin(), x.end());
  std::vector<double> b(x.begin(), x.end());
  double power = 0.0;
  for (double v : x) power += v * v;
  power /= static_cast<double>(x.size());

  BurgModel model;
  std::vector<double> a;  // a1 .. am of the current order
  for (std::size_t m = 1; m <= order; ++m) {
    // Forward errors f[m..], backward errors b[m-1 .. n-2] of order m - 1.
    const std::size_t len = f.size() - 1;
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      const double ef = f[i + 1];
      const double eb = b[i];
      num += ef * eb;
      den += ef * ef + eb * eb;
    }
    // Since 2|uv| <= u^2 + v^2, k stays within [-1, 1] up to rounding. Once den is not positive,
    // the NaN spreads through f and b into the later orders.
    const double k = den > 0.0 ? -2.0 * num / den : std::numeric_limits<double>::quiet_NaN();
    std::vector<double> next(m);
    // Levinson update from order m - 1 to m. For m = 3, next[0] = a[0] + k * a[1] and next[1] =
    // a[1] + k * a[0], so the old values must survive until both are formed.
    for (std::size_t i = 0; i + 1 < m; ++i) next[i] = a[i] + k * a[m - 2 - i];
    next[m - 1] = k;
    a = std::move(next);
    std::vector<double> nf(len), nb(len);
    for (std::size_t i = 0; i < len; ++i) {
      nf[i] = f[i + 1] + k * b[i];
      nb[i] = b[i] + k * f[i + 1];
    }
    f = std::move(nf);
    b = std::move(nb);
    power *= 1.0 - k * k;
    model.reflection.push_back(k);
  }
  model.a = std::move(a);
  model.rho = power;
  return model;
}

BurgSpectrum ar_spectrum(const BurgModel& model, std::size_t nfft, double fs) {
  if (nfft < 2) throw std::invalid_argument("ar_spectrum: nfft must be at least 2");
  if (!(fs > 0.0)) throw std::invalid_argument("ar_spectrum: fs must be positive");
  const std::shared_ptr<const Twiddles> t = twiddles(nfft);
  const std::size_t bins = nfft / 2 + 1;
  const double factor = 2.0 * model.rho / fs;
  BurgSpectrum out;
  out.frequencies.resize(bins);
  out.psd.resize(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    double re = 1.0;
    double im = 0.0;
    std::size_t index = 0;  // ((m + 1) * k) mod nfft
    for (double am : model.a) {
      index += k;
      // Both index and k are below nfft, so one subtraction is enough. With nfft = 8 and k = 3 the
      // index runs 3, 6, 1, 4.
      if (index >= nfft) index -= nfft;
      re += am * t->cos[index];
      im -= am * t->sin[index];
    }
    out.psd[k] = factor / (re * re + im * im);
    out.frequencies[k] = static_cast<double>(k) * fs / static_cast<double>(nfft);
  }
  return out;
}

BurgSpectrum burg_psd(std::span<const double> x, std::size_t order, std::size_t nfft, double fs) {
  return ar_spectrum(arburg(x, order), nfft, fs);
}

}  // namespace dsp
