// Butterworth IIR design with scipy.signal.butter's numerics.
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace dsp {

enum class BandType { lowpass, highpass, bandpass, bandstop };

// Transfer function: numerator b and denominator a, a[0] == 1.
struct TransferFunction {
  std::vector<double> b;
  std::vector<double> a;
};

// One second-order section: b0, b1, b2, a0 (== 1), a1, a2.
using SosSection = std::array<double, 6>;
using Sos = std::vector<SosSection>;

// Digital Butterworth filter of `order` (band filters have 2 * order poles).
// `wn` holds one edge for lowpass/highpass, two (increasing) for bandpass/bandstop.
// Without `fs` the edges are fractions of the Nyquist frequency and must lie in (0, 1);
// with `fs` they are in the units of fs and must lie in (0, fs / 2).
// Design: analogue prototype, band transform, bilinear transform with pre-warped edges.
// Throws std::invalid_argument where scipy rejects the input.
TransferFunction butter_ba(int order, const std::vector<double>& wn,
                           BandType btype = BandType::lowpass,
                           std::optional<double> fs = std::nullopt);

// The same design as second-order sections, poles and zeros paired as scipy's
// zpk2sos does by default ("nearest"), the overall gain in the first section.
Sos butter_sos(int order, const std::vector<double>& wn, BandType btype = BandType::lowpass,
               std::optional<double> fs = std::nullopt);

}  // namespace dsp
