// RSA magnitude, breathing frequency and the RSA baselines.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "kestrovia/util/measures/jitter.h"

namespace kestrovia {

using Kernel = std::shared_ptr<const std::vector<double>>;

// Linear-phase FIR band-pass [f1, f2] Hz (window method, Hamming, unit gain at the band's
// centre) of `numtaps` taps. The last 8 designs are kept per process; a repeated design is
// the same shared, read-only kernel.
Kernel _bandpass_coeffs(int numtaps, double f1, double f2, double sampling_rate);

struct RsaResult {
  double rsa_mag;  // ln of the population variance of the breathing-band signal (ln ms^2)
  double freq;     // breathing frequency, Hz
};

// From an interval window (ms, newest first): Savitzky-Golay trend removed from the middle
// 40 s, band-passed to 0.12-1.02 Hz; the frequency is the peak of that signal's periodogram
// (|FFT|^2 zero-padded to `nfft`, a power of two; zero frequency included, the lowest of tied
// maxima, NaN without a finite maximum). Throws std::length_error when `winsize` places no
// stretch that lines up with the trend (trim not positive, or kernel length not 2 * trim + 1).
RsaResult get_rsa(std::span<const double> window, int sampling_rate, std::span<const double> sg_coeffs,
                  int winsize = 500, int nfft = 8192);

// `current_rsa_mag` when it lies in [4, 11), otherwise `last_rsa_mag` jittered.
double check_rsa_bounds(double current_rsa_mag, double last_rsa_mag,
                        const RandomSource& uniform = process_random());

// One step of 1.667e-05 towards the mean of the window's second half (in the order given);
// unchanged for fewer than 2 values, an equal mean, or NaN.
double update_dynamic_baseline(double current_baseline, std::span<const double> dynamic_baseline_window);

}  // namespace kestrovia
