// Savitzky-Golay filter coefficients with scipy.signal.savgol_coeffs' semantics.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace dsp {

enum class SavgolUse { conv, dot };

// Coefficients of the least-squares polynomial fit of `polyorder` over window_length
// points, evaluated (or its deriv-th derivative, sample spacing delta) at `pos` (default:
// the centre, halfway between the middle two points for an even length). SavgolUse::conv
// orders them for convolution (reversed), SavgolUse::dot for a dot product with the window.
// A derivative above polyorder gives zeros.
// Throws std::invalid_argument when polyorder >= window_length, polyorder or deriv < 0,
// or pos lies outside [0, window_length).
std::vector<double> savgol_coeffs(std::size_t window_length, int polyorder, int deriv = 0, double delta = 1.0,
                                  std::optional<double> pos = std::nullopt, SavgolUse use = SavgolUse::conv);

}  // namespace dsp
