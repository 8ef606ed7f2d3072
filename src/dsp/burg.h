// Autoregressive spectrum estimation by Burg's method.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace dsp {

// AR model x[n] + a[0] x[n-1] + ... + a[p-1] x[n-p] = e[n], fitted by Burg's recursion
// (forward and backward prediction errors weighed alike; the series is used as given, not
// demeaned). rho is the final prediction-error power: mean(x^2) times the product of
// (1 - k^2) over the reflection coefficients k. A series of zero power has no defined
// reflection coefficients: they, a and rho are NaN then.
struct BurgModel {
  std::vector<double> a;           // a1 .. ap
  double rho = 0.0;
  std::vector<double> reflection;  // k1 .. kp
};

// Throws std::invalid_argument when x holds no more samples than the order.
BurgModel arburg(std::span<const double> x, std::size_t order);

struct BurgSpectrum {
  std::vector<double> frequencies;  // k * fs / nfft, k = 0 .. nfft / 2
  std::vector<double> psd;
};

// One-sided spectrum of the model on an nfft-point grid: nfft / 2 + 1 values,
// psd[k] = 2 * rho / (fs * |1 + sum_m a[m] e^(-i (m+1) w_k)|^2), w_k = 2 pi k / nfft.
// The factor is the same at every point, so ratios and the peak position are those of
// rho / |A|^2. Throws std::invalid_argument for nfft < 2 or fs <= 0.
BurgSpectrum ar_spectrum(const BurgModel& model, std::size_t nfft, double fs);

// arburg followed by ar_spectrum.
BurgSpectrum burg_psd(std::span<const double> x, std::size_t order, std::size_t nfft, double fs);

}  // namespace dsp
