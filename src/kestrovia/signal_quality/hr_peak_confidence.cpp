/*
 * Measures how much of a pulse window's heart-rate band power gathers around one spectral peak.
 * The window is differenced, band-passed, tapered and passed to a Burg fit, whose bins are then
 * scanned twice: once for the band total and the peak, once for the share near that peak. Windows
 * that cannot give a meaningful ratio yield NaN.
 */
#include "kestrovia/signal_quality/hr_peak_confidence.h"

#include <cmath>
#include <limits>

#include "dsp/burg.h"
#include "dsp/butter.h"
#include "dsp/filter.h"
#include "dsp/stats.h"
#include "dsp/windows.h"

namespace kestrovia::signal_quality {

std::vector<double> ibi_butter_filter(std::span<const double> data, double fs, double lowcut,
                                      double highcut, int order) {
  const double nyq = 0.5 * fs;
  const dsp::TransferFunction tf =
      dsp::butter_ba(order, {lowcut / nyq, highcut / nyq}, dsp::BandType::bandpass);
  return dsp::lfilter(tf.b, tf.a, data);
}

double hr_peak_confidence(std::span<const double> window, double fs) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (window.size() < 8) return kNaN;
  for (double v : window) {
    if (!std::isfinite(v)) return kNaN;
  }
  // Differencing removes a constant offset and turns a straight ramp into a constant, which the
  // spread check below then rejects.
  std::vector<double> diff(window.size() - 1);
  for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = window[i + 1] - window[i];
  if (dsp::stddev(diff) < 1e-15) return kNaN;

  std::vector<double> y = ibi_butter_filter(diff, fs);
  const std::vector<double> w = dsp::blackman(y.size(), /*sym=*/true);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] *= w[i];
  const dsp::BurgSpectrum spectrum = dsp::burg_psd(y, IBI_BURG_ORDER, IBI_NFFT, fs);

  double total = 0.0;
  std::size_t peak = 0;
  for (std::size_t k = 0; k < spectrum.psd.size(); ++k) {
    const double f = spectrum.frequencies[k];
    if (f >= IBI_BAND_HZ.first && f <= IBI_BAND_HZ.second) total += spectrum.psd[k];
    // The peak is sought over all bins, not just the band, while the sums stay inside it. A peak
    // at 1.85 Hz therefore counts only 1.75 to 1.8 Hz as near, and one at 2.0 Hz gives 0.
    if (spectrum.psd[k] > spectrum.psd[peak]) peak = k;
  }
  if (!std::isfinite(total) || total <= 0.0) return kNaN;
  const double f_peak = spectrum.frequencies[peak];
  double near = 0.0;
  for (std::size_t k = 0; k < spectrum.psd.size(); ++k) {
    const double f = spectrum.frequencies[k];
    if (f >= IBI_BAND_HZ.first && f <= IBI_BAND_HZ.second &&
        std::abs(f - f_peak) <= HR_PEAK_HALF_WIDTH_HZ) {
      near += spectrum.psd[k];
    }
  }
  return near / total;
}

}  // namespace kestrovia::signal_quality
