#include "dsp/spectral.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Twiddle factors of an nfft-point transform, kept per thread for the last size asked for:
// unpack[k] = exp(-2 pi i k / nfft) for k < nfft / 2, and for each stage of sub-transforms of
// 2 * half points stage[half + j] = exp(-2 pi i j / (2 * half)), j < half, so that a stage
// reads its factors contiguously.
struct Twiddles {
  std::size_t nfft = 0;
  std::vector<double> unpack_re, unpack_im;
  std::vector<double> stage_re, stage_im;
};

const Twiddles& fft_twiddles(std::size_t nfft) {
  thread_local Twiddles tw;
  if (tw.nfft == nfft) return tw;
  const std::size_t h = nfft / 2;
  tw.unpack_re.resize(h);
  tw.unpack_im.resize(h);
  for (std::size_t k = 0; k < h; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(nfft);
    tw.unpack_re[k] = std::cos(angle);
    tw.unpack_im[k] = std::sin(angle);
  }
  tw.stage_re.assign(std::max<std::size_t>(h, 1), 0.0);
  tw.stage_im.assign(std::max<std::size_t>(h, 1), 0.0);
  for (std::size_t half = 1; half < h; half *= 2) {
    for (std::size_t j = 0; j < half; ++j) {
      tw.stage_re[half + j] = tw.unpack_re[j * (nfft / (2 * half))];
      tw.stage_im[half + j] = tw.unpack_im[j * (nfft / (2 * half))];
    }
  }
  tw.nfft = nfft;
  return tw;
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

std::vector<double> padded_power_spectrum(std::span<const double> x, std::size_t nfft) {
  if (nfft < 2 || (nfft & (nfft - 1)) != 0) {
    throw std::invalid_argument("padded_power_spectrum: nfft must be a power of two");
  }
  if (x.size() > nfft) throw std::invalid_argument("padded_power_spectrum: nfft is shorter than the series");
  // The real series is packed into h = nfft / 2 complex values z[i] = x[2i] + i x[2i+1], whose
  // h-point FFT (iterative, decimation in time) is unpacked into the spectrum of x below.
  const std::size_t h = nfft / 2;
  const std::size_t used = (x.size() + 1) / 2;
  auto packed = [&](std::size_t i, bool imaginary) {
    const std::size_t at = 2 * i + (imaginary ? 1 : 0);
    return i < used && at < x.size() ? x[at] : 0.0;
  };
  // Only the first m (a power of two) packed values can be non-zero, so after the first
  // log2(h / m) stages each block of h / m bit-reversed positions holds one value, repeated.
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < used) ++bits;
  const std::size_t m = std::size_t{1} << bits;
  const std::size_t block = h / m;
  std::vector<double> re(h);
  std::vector<double> im(h);
  for (std::size_t b = 0; b < m; ++b) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < bits; ++k) i |= ((b >> k) & 1U) << (bits - 1 - k);
    std::fill_n(re.begin() + static_cast<std::ptrdiff_t>(b * block), block, packed(i, false));
    std::fill_n(im.begin() + static_cast<std::ptrdiff_t>(b * block), block, packed(i, true));
  }
  const Twiddles& tw = fft_twiddles(nfft);
  for (std::size_t half = block; half < h; half *= 2) {
    const double* wr = tw.stage_re.data() + half;
    const double* wi = tw.stage_im.data() + half;
    for (std::size_t start = 0; start < h; start += 2 * half) {
      double* __restrict ar = re.data() + start;
      double* __restrict ai = im.data() + start;
      double* __restrict br = ar + half;
      double* __restrict bi = ai + half;
      for (std::size_t j = 0; j < half; ++j) {
        const double xr = br[j];
        const double xi = bi[j];
        const double tr = wr[j] * xr - wi[j] * xi;
        const double ti = wr[j] * xi + wi[j] * xr;
        const double yr = ar[j];
        const double yi = ai[j];
        br[j] = yr - tr;
        bi[j] = yi - ti;
        ar[j] = yr + tr;
        ai[j] = yi + ti;
      }
    }
  }
  // X[k] = E[k] + twiddle(k) O[k] with E = (Z[k] + conj Z[h-k]) / 2 the transform of the even
  // samples and O = (Z[k] - conj Z[h-k]) / 2i that of the odd ones; twiddle(h) = -1.
  std::vector<double> power(h + 1);
  for (std::size_t k = 0; k <= h; ++k) {
    const std::size_t a = k < h ? k : 0;
    const std::size_t c = k > 0 ? h - k : 0;
    const double er = 0.5 * (re[a] + re[c]);
    const double ei = 0.5 * (im[a] - im[c]);
    const double or_ = 0.5 * (im[a] + im[c]);
    const double oi = -0.5 * (re[a] - re[c]);
    const double wr = k < h ? tw.unpack_re[k] : -1.0;
    const double wi = k < h ? tw.unpack_im[k] : 0.0;
    const double xr = er + wr * or_ - wi * oi;
    const double xi = ei + wr * oi + wi * or_;
    power[k] = xr * xr + xi * xi;
  }
  return power;
}

}  // namespace dsp
