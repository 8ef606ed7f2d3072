#include "dsp/spectral.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "dsp/stats.h"
#include "dsp/windows.h"

namespace dsp {
namespace {

std::vector<double> periodic_window(SpectralWindow window, std::size_t n) {
  switch (window) {
    case SpectralWindow::hann: return hann(n, false);
    case SpectralWindow::hamming: return hamming(n, false);
    case SpectralWindow::blackman: return blackman(n, false);
    case SpectralWindow::boxcar: break;
  }
  return std::vector<double>(n, 1.0);
}

}  // namespace

std::vector<double> detrend(std::span<const double> x, Detrend type) {
  std::vector<double> out(x.begin(), x.end());
  if (x.empty() || type == Detrend::none) return out;
  const double mx = mean(x);
  if (type == Detrend::constant || x.size() == 1) {
    for (double& v : out) v -= mx;
    return out;
  }
  const double n = static_cast<double>(x.size());
  const double mt = (n - 1.0) / 2.0;
  double stt = 0.0;
  double stx = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dt = static_cast<double>(i) - mt;
    stt += dt * dt;
    stx += dt * (x[i] - mx);
  }
  const double slope = stx / stt;
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - mx) - slope * (static_cast<double>(i) - mt);
  return out;
}

PowerSpectrum periodogram(std::span<const double> x_in, const PeriodogramOptions& options) {
  if (!(options.fs > 0.0)) throw std::invalid_argument("periodogram: fs must be positive");
  if (options.nfft && *options.nfft == 0) throw std::invalid_argument("periodogram: nfft must be positive");
  PowerSpectrum out;
  if (x_in.empty()) return out;
  const std::size_t nfft = options.nfft.value_or(x_in.size());
  const std::span<const double> x = x_in.first(std::min(nfft, x_in.size()));
  const std::size_t n = x.size();

  const std::vector<double> win = periodic_window(options.window, n);
  std::vector<double> seg = detrend(x, options.detrend);
  for (std::size_t i = 0; i < n; ++i) seg[i] *= win[i];

  double scale = 0.0;
  if (options.scaling == Scaling::density) {
    double s2 = 0.0;
    for (double w : win) s2 += w * w;
    scale = 1.0 / (options.fs * s2);
  } else {
    double s = 0.0;
    for (double w : win) s += w;
    scale = 1.0 / (s * s);
  }

  std::vector<double> cos_table(nfft), sin_table(nfft);
  for (std::size_t k = 0; k < nfft; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(nfft);
    cos_table[k] = std::cos(angle);
    sin_table[k] = std::sin(angle);
  }
  const std::size_t bins = options.onesided ? nfft / 2 + 1 : nfft;
  const double d = 1.0 / options.fs;
  const double spacing = 1.0 / (static_cast<double>(nfft) * d);
  out.power.resize(bins);
  out.frequencies.resize(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    double re = 0.0;
    double im = 0.0;
    std::size_t index = 0;  // (k * i) mod nfft
    for (std::size_t i = 0; i < n; ++i) {
      re += seg[i] * cos_table[index];
      im -= seg[i] * sin_table[index];
      index += k;
      if (index >= nfft) index -= nfft;
    }
    double p = (re * re + im * im) * scale;
    if (options.onesided && k > 0 && !(nfft % 2 == 0 && k == nfft / 2)) p *= 2.0;
    out.power[k] = p;
    const double signed_k = (!options.onesided && k > (nfft - 1) / 2) ? static_cast<double>(k) - static_cast<double>(nfft)
                                                                       : static_cast<double>(k);
    out.frequencies[k] = signed_k * spacing;
  }
  return out;
}

}  // namespace dsp
