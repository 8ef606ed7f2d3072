// One-dimensional convolution and cross-correlation with scipy.signal's modes.
#pragma once

#include <span>
#include <vector>

namespace dsp {

// full: every overlap, len1 + len2 - 1 values.
// same: len1 values, centred on the full result (scipy's "same", sized as in1).
// valid: only complete overlaps, |len1 - len2| + 1 values.
enum class ConvMode { full, same, valid };

// out[i] = sum_j in1[j] * in2[i - j] (over the chosen range of i).
// Throws std::invalid_argument when either input is empty.
std::vector<double> convolve(std::span<const double> in1, std::span<const double> in2,
                             ConvMode mode = ConvMode::full);

// out at lag k = sum_n in1[n + k] * in2[n], lags -(len2 - 1) ... len1 - 1 for full.
std::vector<double> correlate(std::span<const double> in1, std::span<const double> in2,
                              ConvMode mode = ConvMode::full);

}  // namespace dsp
