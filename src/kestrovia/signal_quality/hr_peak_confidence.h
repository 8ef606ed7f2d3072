// How clearly the heart-rate peak of a pulse window stands out in its spectrum.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace kestrovia::signal_quality {

inline constexpr std::pair<double, double> IBI_BAND_HZ = {0.6, 1.8};
inline constexpr int IBI_FILTER_ORDER = 5;
inline constexpr int IBI_BURG_ORDER = 2;
inline constexpr int IBI_NFFT = 8192;
inline constexpr double HR_PEAK_HALF_WIDTH_HZ = 0.1;

// Causal Butterworth band-pass (transfer-function form, zero initial state) of the
// inter-beat-interval estimation. Throws when the edges are not inside (0, fs / 2).
std::vector<double> ibi_butter_filter(std::span<const double> data, double fs, double lowcut = 0.6,
                                      double highcut = 1.8, int order = IBI_FILTER_ORDER);

// Share of the 0.6-1.8 Hz power of the window's order-2 Burg spectrum that lies within
// 0.1 Hz of the spectrum's highest point, in [0, 1]. The window is used in the order given
// (the measure worker's pulse window is newest first). NaN for fewer than 8 samples, a
// non-finite sample, a flat or straight-ramp window, or no power in the band.
double hr_peak_confidence(std::span<const double> window, double fs);

}  // namespace kestrovia::signal_quality
