#include "kestrovia/util/measures/ibi.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/burg.h"
#include "dsp/butter.h"
#include "dsp/filter.h"
#include "dsp/spectral.h"
#include "dsp/windows.h"
#include "kestrovia/util/measures/measure_math.h"

namespace kestrovia {

namespace mm = measure_math;

constexpr double kPulseBandLowHz = 0.6;
constexpr double kPulseBandHighHz = 1.8;
constexpr int kPulseBandOrder = 5;
constexpr double kSubharmonicReachHz = 0.015;  // how far from half the peak's frequency to look
// Least power near the half frequency, relative to the peak's, both as they were before the
// band-pass, for the peak to be the first harmonic.
constexpr double kSubharmonicShare = 0.15;

namespace {

dsp::TransferFunction band_pass(double lowcut, double highcut, double fs, int order) {
  const double nyq = 0.5 * fs;
  return dsp::butter_ba(order, {lowcut / nyq, highcut / nyq}, dsp::BandType::bandpass);
}

}  // namespace

std::vector<double> butter_filter(std::span<const double> data, double lowcut, double highcut, double fs, int order) {
  const auto tf = band_pass(lowcut, highcut, fs, order);
  return dsp::lfilter(tf.b, tf.a, data);
}

double pulse_peak_rate(std::span<const double> spectrum, double sampling_rate, int nfft) {
  const double t = 1.0 / sampling_rate;
  const auto xf = mm::linspace(sampling_rate / nfft, 1.0 / (2.0 * t), static_cast<std::size_t>(nfft / 2));
  const double amp = mm::max(spectrum);
  const auto peak = mm::first_equal(spectrum, amp, 1);
  if (!peak || *peak - 1 >= xf.size()) return std::numeric_limits<double>::quiet_NaN();
  std::size_t j = *peak;
  // Successive differences weigh a pulse's first harmonic twice as much as its fundamental at
  // low rates, where both lie in the pulse band, and the band-pass weighs each by its gain,
  // which falls off steeply at the band's edges. When half the peak's frequency is still in
  // the band and the highest value near it, with both powers divided by the band-pass power
  // gain at their own frequencies, holds enough of the peak's power, the peak is that
  // harmonic and the rate is that value's frequency.
  const double bin = sampling_rate / nfft;
  const double half = 0.5 * static_cast<double>(j);
  if (half * bin >= kPulseBandLowHz) {
    const double reach = kSubharmonicReachHz / bin;
    const auto first = static_cast<std::size_t>(std::ceil(half - reach));
    const auto last = static_cast<std::size_t>(std::floor(half + reach));
    const auto near_half = std::max_element(spectrum.begin() + first, spectrum.begin() + last + 1);
    const auto k = static_cast<std::size_t>(near_half - spectrum.begin());
    // Designed anew: some microseconds, well under 1% of a measure step.
    const auto band = band_pass(kPulseBandLowHz, kPulseBandHighHz, sampling_rate, kPulseBandOrder);
    const double peak_gain = dsp::power_gain(band.b, band.a, static_cast<double>(j) * bin, sampling_rate);
    const double half_gain = dsp::power_gain(band.b, band.a, static_cast<double>(k) * bin, sampling_rate);
    // near_half / half_gain >= share * amp / peak_gain, without dividing by a vanishing gain.
    if (*near_half * peak_gain >= kSubharmonicShare * amp * half_gain) j = k;
  }
  return xf[j - 1];
}

IbiResult get_ibi(std::span<const double> window, double sampling_rate, int nfft) {
  const auto differences = mm::diff(window);
  auto y = butter_filter(differences, kPulseBandLowHz, kPulseBandHighHz, sampling_rate, kPulseBandOrder);
  const auto taper = dsp::blackman(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] *= taper[i];
  const auto p = dsp::burg_psd(y, 2, nfft, sampling_rate);
  // The order-2 model has a single resonance, which a pulse's first harmonic pulls away from
  // the fundamental; the rate is the periodogram peak of the same series instead.
  const auto power = dsp::padded_power_spectrum(y, static_cast<std::size_t>(nfft));
  const double rate = pulse_peak_rate(power, sampling_rate, nfft);
  return {1000.0 / rate, 60.0 * rate, mm::max(p.psd), mm::max(differences)};
}

double check_ibi_bounds(double current_ibi, double last_ibi, const RandomSource& uniform) {
  if (500 <= current_ibi && current_ibi < 1300) return current_ibi;
  return jittered(last_ibi, uniform);
}

}  // namespace kestrovia
