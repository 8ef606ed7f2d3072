// Low-frequency and vasomotor magnitudes (no stage records them).
#pragma once

#include <span>
#include <vector>

namespace kestrovia {

// Linear detrend, then a Butterworth low-pass applied once forwards from a zero state.
std::vector<double> butter_filter_low(std::span<const double> data, double lowcut = 0.11, double fs = 10,
                                      int order = 5);

// ln of the variance of the 0.04-0.1 Hz band of the detrended middle 45 s. Throws
// std::length_error when the kernel does not fit `winsize` (length 2 * trim + 1).
double get_lf(std::span<const double> window, int sampling_rate, std::span<const double> sg_coeffs,
              int winsize = 700);

// ln of the variance of the low-passed window times 1e9.
double get_vas(std::span<const double> window, double sampling_rate);

}  // namespace kestrovia
