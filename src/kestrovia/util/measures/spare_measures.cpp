/*
 * Computes two log-variance magnitudes of slow signal bands. One follows the detrend, band-pass
 * and cut sequence of get_rsa with a lower band and shares its kernel memo; the other runs a
 * recursive low-pass over the window.
 */
#include "kestrovia/util/measures/spare_measures.h"

#include <cmath>

#include "dsp/butter.h"
#include "dsp/convolve.h"
#include "dsp/filter.h"
#include "dsp/spectral.h"
#include "dsp/stats.h"
#include "kestrovia/util/measures/measure_math.h"
#include "kestrovia/util/measures/rsa.h"

namespace kestrovia {

namespace mm = measure_math;

std::vector<double> butter_filter_low(std::span<const double> data, double lowcut, double fs, int order) {
  const double nyq = 0.5 * fs;
  const double low = lowcut / nyq;
  const auto tf = dsp::butter_ba(order, {low}, dsp::BandType::lowpass);
  // The filter starts from a zero state, so an offset or slope left in the data would add a
  // start-up transient to the output.
  const auto detrended = dsp::detrend(data);
  return dsp::lfilter(tf.b, tf.a, detrended);
}

double get_lf(std::span<const double> window, int sampling_rate, std::span<const double> sg_coeffs, int winsize) {
  const int numtaps = 10 * sampling_rate + 1;
  const int prime = numtaps / 2;
  const auto lfc = dsp::convolve(sg_coeffs, window, dsp::ConvMode::valid);
  // At 10 Hz with winsize 700 this is (700 - 450) / 2 = 125, which fits a smoothing kernel of 251
  // taps.
  const int trim = static_cast<int>((winsize - 45.0 * sampling_rate) / 2.0);
  const auto n = static_cast<long long>(window.size());
  const auto hfc = mm::subtract(mm::slice(window, trim, n - trim), lfc);
  const Kernel bp_coeffs = _bandpass_coeffs(numtaps, 0.04, 0.1, sampling_rate);
  const auto lf_sig = dsp::convolve(*bp_coeffs, hfc, dsp::ConvMode::valid);
  return std::log(dsp::variance(mm::slice(lf_sig, prime, static_cast<long long>(lf_sig.size()) - prime)));
}

double get_vas(std::span<const double> window, double sampling_rate) {
  auto y = butter_filter_low(window, 0.11, sampling_rate, 5);
  // Shifts the logarithm by the constant 2 * ln(1e9), about 41.4.
  for (double& v : y) v *= 1e9;
  return std::log(dsp::variance(y));
}

}  // namespace kestrovia
