// Inter-beat interval and heart rate from the pulse window.
#pragma once

#include <span>
#include <vector>

#include "kestrovia/util/measures/jitter.h"

namespace kestrovia {

// Butterworth band-pass (`order` poles per edge) in transfer-function form, applied once
// forwards from a zero state: causal, not zero-phase.
std::vector<double> butter_filter(std::span<const double> data, double lowcut = 0.6, double highcut = 1.8,
                                  double fs = 10, int order = 5);

struct IbiResult {
  double ibi;              // milliseconds
  double hr;               // beats per minute
  double pulse_amplitude;  // largest value of the pulse spectrum
  double pulse_slope;      // largest successive difference of the window
};

// From a pulse window, newest first (never reversed): band-passed successive differences,
// Blackman taper, then on `nfft` points (a power of two) the order-2 Burg spectrum, whose
// maximum is the pulse amplitude, and the periodogram (|FFT|^2 zero-padded), whose peak gives
// the rate (see pulse_peak_rate). Without one (maximum at zero frequency only, or NaN)
// interval and heart rate are NaN.
IbiResult get_ibi(std::span<const double> window, double sampling_rate, int nfft = 8192);

// The peak picking of get_ibi on a one-sided spectrum of nfft / 2 + 1 values: the first
// element past zero frequency equal to the whole spectrum's maximum, or NaN without one. When
// half its frequency is at least 0.6 Hz and the highest value within 0.015 Hz of that half
// frequency (the lowest of ties) is at least 0.15 of the maximum, each first divided by the
// pulse band-pass's power gain at its own frequency, that element instead: the maximum was
// the pulse's first harmonic. The rate is the chosen element's frequency in Hz.
double pulse_peak_rate(std::span<const double> spectrum, double sampling_rate, int nfft);

// `current_ibi` when it lies in [500, 1300) ms, otherwise `last_ibi` jittered (not re-tested).
double check_ibi_bounds(double current_ibi, double last_ibi, const RandomSource& uniform = process_random());

}  // namespace kestrovia
