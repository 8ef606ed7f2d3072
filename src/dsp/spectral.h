// Detrending and the periodogram with scipy.signal's semantics.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace dsp {

enum class Detrend { none, constant, linear };

// x less its mean (constant) or its least-squares straight line (linear).
std::vector<double> detrend(std::span<const double> x, Detrend type = Detrend::linear);

enum class SpectralWindow { boxcar, hann, hamming, blackman };
enum class Scaling { density, spectrum };

struct PeriodogramOptions {
  double fs = 1.0;
  SpectralWindow window = SpectralWindow::boxcar;  // periodic form, as scipy's get_window
  std::optional<std::size_t> nfft;                 // default len(x); shorter truncates x, longer zero-pads
  Detrend detrend = Detrend::constant;             // applied to the segment before the window
  bool onesided = true;                            // bins 0 .. nfft/2, inner bins doubled
  Scaling scaling = Scaling::density;              // V^2/Hz or V^2
};

struct PowerSpectrum {
  std::vector<double> frequencies;  // Hz: k * fs / nfft (two-sided: negative half after the positive)
  std::vector<double> power;
};

// Periodogram of x as one segment. The transform is a direct DFT (O(nfft^2)), meant for
// the windows of a few hundred samples it is used on. An empty x gives empty results.
// Throws std::invalid_argument for fs <= 0 or nfft 0.
PowerSpectrum periodogram(std::span<const double> x, const PeriodogramOptions& options = {});

// |DFT|^2 of x zero-padded to nfft points, bins k = 0 .. nfft / 2 (frequency k * fs / nfft):
// the one-sided periodogram without window, detrending, scaling or doubling. Computed by a
// radix-2 FFT. Throws std::invalid_argument unless nfft is a power of two (at least 2) and
// no shorter than x.
std::vector<double> padded_power_spectrum(std::span<const double> x, std::size_t nfft);

}  // namespace dsp
