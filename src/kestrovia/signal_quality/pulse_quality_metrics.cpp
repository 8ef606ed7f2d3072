// One evaluation of the pulse quality monitor: five signal metrics of the resampled window,
// their weighted score and the window's cause.
#include <algorithm>
#include <cmath>

#include "dsp/butter.h"
#include "dsp/convolve.h"
#include "dsp/filter.h"
#include "dsp/peaks.h"
#include "dsp/spectral.h"
#include "dsp/stats.h"
#include "kestrovia/signal_quality/pulse_quality_monitor.h"

namespace kestrovia::signal_quality {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// _evaluate pairs ramps, weights and its values array by index, so a reordered table would score a
// metric with another's weight. This check ties the two tables together; the values array has to
// follow the same order by hand.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(_RAMPS); ++i) {
        if (std::string_view(_RAMPS[i].key) != _WEIGHTS[i].key) return false;
      }
      return std::size(_RAMPS) == std::size(_WEIGHTS);
    }(),
    "ramps and weights must name the metrics in the same order");
constexpr double kFlat = 1e-12;

using dsp::mean;
using dsp::stddev;

// Needs b at least as long as a, and neither of them constant, since zero variance would divide by
// zero; _beat_metrics drops flat beats and a flat template beforehand. The clamp removes rounding
// excess such as 1.0000000002.
double pearson(std::span<const double> a, std::span<const double> b) {
  const double ma = mean(a);
  const double mb = mean(b);
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return std::clamp(sab / std::sqrt(saa * sbb), -1.0, 1.0);
}

// One-sided density of the linearly detrended window with a periodic Hann window.
dsp::PowerSpectrum window_spectrum(std::span<const double> x, double fs) {
  const std::vector<double> detrended = dsp::detrend(x, dsp::Detrend::linear);
  dsp::PeriodogramOptions options;
  options.fs = fs;
  options.window = dsp::SpectralWindow::hann;
  return dsp::periodogram(detrended, options);
}

// An exclusive lower edge keeps a bin lying exactly on lo out of the sum; the upper edge is
// inclusive in both cases.
double band_power(const dsp::PowerSpectrum& spectrum, double lo, double hi, bool lo_inclusive) {
  double sum = 0.0;
  for (std::size_t k = 0; k < spectrum.frequencies.size(); ++k) {
    const double f = spectrum.frequencies[k];
    if ((lo_inclusive ? f >= lo : f > lo) && f <= hi) sum += spectrum.power[k];
  }
  return sum;
}

}  // namespace

// The checks run from cheapest to most costly, and the first that fails decides the cause: too
// many bad-face frames, then a non-finite or flat window. Both exits return score 0 with an empty
// metric map, so metric() gives NaN for them.
WindowEvaluation PulseQualityMonitor::_evaluate(double now) const {
  const std::vector<double> x = _resample_window(now);

  std::size_t in_win = 0, bad = 0;
  std::vector<double> reds;
  for (const Frame& frame : _frames) {
    // The buffer may hold one frame from at or before the window start, kept for interpolation; it
    // must not count towards the face fraction or the mean red.
    if (!(frame.t > now - window_sec_)) continue;
    ++in_win;
    if (frame.bad_face) ++bad;
    if (std::isfinite(frame.skin_red)) reds.push_back(frame.skin_red);
  }
  // A window without frames counts as entirely bad. The limit itself still passes: 3 bad frames of
  // 10 go on, 4 of 10 end here.
  const double bad_face_frac = in_win == 0 ? 1.0 : static_cast<double>(bad) / static_cast<double>(in_win);
  if (bad_face_frac > MAX_BAD_FACE_FRACTION) return {0.0, std::string(CAUSE_FACE), {}};
  if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }) || stddev(x) < kFlat) {
    return {0.0, std::string(CAUSE_NOISE), {}};
  }

  // Beat shape and periodicity use the band-passed signal. The two spectral metrics need the
  // unfiltered window, because the filter would remove the very noise above the beat band that
  // _hf_ratio measures.
  const std::vector<double> bp = _bandpass(x);
  const auto [templ_corr, beat_cv] = _beat_metrics(bp);
  const double values[] = {templ_corr, beat_cv, _snr_db(x), _autocorr_periodicity(bp), _hf_ratio(x)};

  MetricMap metrics;
  double score = 0.0;
  double snr_sub = 0.0;
  for (std::size_t i = 0; i < std::size(_RAMPS); ++i) {
    const MetricRamp& ramp = _RAMPS[i];
    metrics.emplace_back(ramp.key, values[i]);
    // For beat_cv the ramp runs downwards from 0.35 to 0.12, so 0.235 gives 0.5 and adds 0.5 * 0.2
    // = 0.1 to the score. A NaN metric scores 0 and its weight is not shared out: without both
    // beat metrics the score cannot exceed 0.45.
    const double sub = _ramp(values[i], ramp.low, ramp.high);
    score += sub * _WEIGHTS[i].weight;
    if (std::string_view(ramp.key) == "snr_db") snr_sub = sub;
  }

  // With saturated skin the score is capped by the SNR term. A score of 0.8 with an SNR of 2 dB,
  // sub-score 0.5, becomes 0.5; the cause is reported even if the score stays high.
  if (!reds.empty() && mean(reds) >= SATURATION_RED) {
    return {std::min(score, snr_sub), std::string(CAUSE_SATURATED), std::move(metrics)};
  }
  // This cause reflects the current window alone, while the state follows the median of recent
  // scores, so the two can disagree for a while.
  return {score, score < enter_thr_ ? Cause(std::string(CAUSE_NOISE)) : CAUSE_NONE, std::move(metrics)};
}

std::vector<double> PulseQualityMonitor::_bandpass(std::span<const double> x) const {
  // The upper edge must stay below Nyquist. At 7 Hz, 3.5 is not below 3.5, so the edge becomes
  // 0.95 * 3.5 = 3.325 Hz.
  const double hi = BEAT_BAND_HI_HZ < fs_ / 2.0 ? BEAT_BAND_HI_HZ : 0.95 * fs_ / 2.0;
  const dsp::Sos sos = dsp::butter_sos(3, {CARD_LO_HZ, hi}, dsp::BandType::bandpass, fs_);
  return dsp::sosfiltfilt(sos, x);
}

// Cuts a slice around each peak, averages the slices into a template and returns the mean
// correlation with it, plus the variation of the peak intervals. Fewer than four usable beats make
// both values NaN.
std::pair<double, double> PulseQualityMonitor::_beat_metrics(std::span<const double> bp) const {
  const std::pair<double, double> none{kNaN, kNaN};
  const double sd = stddev(bp);
  if (sd < kFlat) return none;

  dsp::PeakOptions options;
  // Peaks must lie about a third of a second apart: 10 samples at 30 Hz, or 180 beats per minute.
  // The prominence limit scales with the signal's own spread, so amplitude does not matter.
  options.distance = std::max(1.0, std::floor(fs_ / 3.0));
  options.prominence_min = 0.4 * sd;
  const std::vector<std::size_t> peaks = dsp::find_peaks(bp, options).peaks;

  const std::size_t n = bp.size();
  const std::size_t half = static_cast<std::size_t>(std::floor(fs_ * 0.35));
  std::vector<std::span<const double>> beats;
  // At 30 Hz half is 10, so a slice has 20 samples with its peak at index 10. Peaks too near an
  // end are left out of the template but still count for the intervals.
  for (std::size_t p : peaks) {
    if (p >= half && p + half < n) beats.push_back(bp.subspan(p - half, 2 * half));
  }
  if (beats.size() < 4) return none;

  std::vector<double> templ(2 * half, 0.0);
  for (const auto& beat : beats) {
    for (std::size_t i = 0; i < templ.size(); ++i) templ[i] += beat[i];
  }
  for (double& v : templ) v /= static_cast<double>(beats.size());
  if (stddev(templ) < kFlat) return none;

  std::vector<double> corrs;
  for (const auto& beat : beats) {
    if (!(stddev(beat) > kFlat)) continue;
    const double r = pearson(beat, templ);
    if (std::isfinite(r)) corrs.push_back(r);
  }
  if (corrs.size() < 4) return none;

  std::vector<double> intervals;
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    intervals.push_back(static_cast<double>(peaks[i] - peaks[i - 1]) / fs_);
  }
  double beat_cv = kNaN;
  if (intervals.size() >= 3 && mean(intervals) > 0.0) beat_cv = stddev(intervals) / mean(intervals);
  return {mean(corrs), beat_cv};
}

double PulseQualityMonitor::_snr_db(std::span<const double> x) const {
  const dsp::PowerSpectrum spectrum = window_spectrum(x, fs_);
  std::vector<std::size_t> band;
  for (std::size_t k = 0; k < spectrum.frequencies.size(); ++k) {
    if (spectrum.frequencies[k] >= CARD_LO_HZ && spectrum.frequencies[k] <= CARD_HI_HZ) band.push_back(k);
  }
  double band_sum = 0.0;
  for (std::size_t k : band) band_sum += spectrum.power[k];
  if (band.empty() || !(band_sum > 0.0)) return kNaN;

  std::size_t peak = band.front();
  for (std::size_t k : band) {
    if (spectrum.power[k] > spectrum.power[peak]) peak = k;
  }
  const double f_peak = spectrum.frequencies[peak];
  double p_sig = 0.0, p_noise = 0.0;
  for (std::size_t k : band) {
    const double f = spectrum.frequencies[k];
    // Signal is the peak and its second harmonic, each within 0.15 Hz; the rest of the band is
    // noise. A peak at 1.2 Hz claims 1.05 to 1.35 and 2.25 to 2.55 Hz. Equal powers give 0 dB.
    const bool signal = std::abs(f - f_peak) <= 0.15 || std::abs(f - 2.0 * f_peak) <= 0.15;
    (signal ? p_sig : p_noise) += spectrum.power[k];
  }
  if (!(p_sig > 0.0) || !(p_noise > 0.0)) return kNaN;
  return 10.0 * std::log10(p_sig / p_noise);
}

double PulseQualityMonitor::_autocorr_periodicity(std::span<const double> bp) const {
  const std::vector<double> y = dsp::detrend(bp, dsp::Detrend::linear);
  if (stddev(y) < kFlat) return kNaN;
  const std::size_t n = y.size();
  // The full autocorrelation holds lag 0 at index n - 1.
  const std::vector<double> full = dsp::correlate(y, y, dsp::ConvMode::full);
  const auto lag = [&](std::size_t k) { return full[n - 1 + k]; };
  const double ac0 = lag(0);
  if (!(ac0 > 0.0)) return kNaN;
  // At 30 Hz the lags run from 10 to 41, since hi = floor(30 / 0.7) = 42 is excluded. Capping hi
  // at n keeps lag() inside the array.
  const std::size_t lo = static_cast<std::size_t>(std::max(1.0, std::floor(fs_ / 3.0)));
  const std::size_t hi = std::min(n, static_cast<std::size_t>(std::floor(fs_ / CARD_LO_HZ)));
  if (hi <= lo) return kNaN;
  double best = -std::numeric_limits<double>::infinity();
  // Longer lags overlap fewer samples but are still divided by the full lag 0 sum, so even a pure
  // rhythm stays below 1: at lag 30 of 360 samples it reaches roughly 330 / 360 = 0.92.
  for (std::size_t k = lo; k < hi; ++k) best = std::max(best, lag(k) / ac0);
  return best;
}

double PulseQualityMonitor::_hf_ratio(std::span<const double> x) const {
  const dsp::PowerSpectrum spectrum = window_spectrum(x, fs_);
  const double hf = band_power(spectrum, BEAT_BAND_HI_HZ, HF_NOISE_HI_HZ, false);
  // Power above 3.0 and up to 3.5 Hz enters neither sum, so the margin between the two bands does
  // not affect the ratio.
  const double total = band_power(spectrum, CARD_LO_HZ, CARD_HI_HZ, true) + hf;
  if (!(total > 0.0)) return kNaN;
  return hf / total;
}

}  // namespace kestrovia::signal_quality
