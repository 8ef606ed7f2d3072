// FIR design by the window method with scipy.signal.firwin's numerics.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace dsp {

enum class FirWindow { hamming, hann, blackman, boxcar };

// numtaps coefficients of a linear-phase filter with band edges `cutoff` (increasing, in
// units of fs, default fs = 2 so edges are fractions of Nyquist, all in (0, fs / 2)).
// pass_zero: whether 0 Hz lies in a pass band (false with two edges gives a band-pass).
// scale: normalise the gain to 1 at the centre of the first pass band (0 Hz when it
// starts there, Nyquist when it ends there). The window is the symmetric form.
// Throws std::invalid_argument where scipy rejects the input.
std::vector<double> firwin(std::size_t numtaps, const std::vector<double>& cutoff, bool pass_zero = true,
                           std::optional<double> fs = std::nullopt, FirWindow window = FirWindow::hamming,
                           bool scale = true);

}  // namespace dsp
