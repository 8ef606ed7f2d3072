/*
 * Buffers pulse frames, evaluates the window ending at the newest frame at a fixed interval, and
 * turns the recent scores into a state. update() drives everything: it admits and trims frames,
 * calls _evaluate, which reads the buffer through _resample_window, then stores the score and lets
 * _resolve_state judge the history. Frame times in the buffer strictly increase, and both trimming
 * and interpolation rely on that. State is kept between calls without any locking, so calls on one
 * monitor must not overlap.
 */
#include "kestrovia/signal_quality/pulse_quality_monitor.h"

#include <algorithm>
#include <stdexcept>

#include "dsp/stats.h"
#include "textform/textform.h"

namespace kestrovia::signal_quality {

namespace {

// Zero-phase filtering pads each end with 21 samples and needs more than that.
constexpr std::size_t kMinFilterableGrid = 22;

double require_positive(const char* name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) {
    throw std::invalid_argument(std::string("PulseQualityMonitor: ") + name +
                                " must be a positive number, got " + textform::str(value));
  }
  return value;
}

// 12 s at 30 Hz gives 360 points. The floor of 8 also keeps the conversion to an unsigned type
// away from small or negative values; the constructor still rejects grids below its own minimum.
std::size_t grid_points(double window_sec, double fs) {
  const double n = std::nearbyint(window_sec * fs);
  return static_cast<std::size_t>(std::max(8.0, n));
}

// Number of scores the median covers: 30 s at one per second gives 30. At least 3 are kept, also
// when the quotient is not finite.
std::size_t history_size(double sustain_sec, double recompute_sec) {
  const double n = std::nearbyint(sustain_sec / recompute_sec);
  return static_cast<std::size_t>(std::max(3.0, std::isfinite(n) ? n : 3.0));
}

}  // namespace

double metric(const MetricMap& metrics, std::string_view key) {
  for (const auto& [name, value] : metrics) {
    if (name == key) return value;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::string to_string(const QualitySample& sample) {
  return "QualitySample(score=" + textform::fixed(sample.score, 3) +
         ", state=" + textform::repr(sample.state) +
         ", cause=" + (sample.cause ? textform::repr(*sample.cause) : textform::none()) + ")";
}

// good_thr_ is built from exit_thr_, so exit_thr_ must stay declared before it. The defaults give
// enter 0.45, exit 0.55 and good 0.70, each of the latter two capped at 1, and a warm-up of 30 +
// 12 + 30 = 72 s.
PulseQualityMonitor::PulseQualityMonitor(double fs, double window_sec, double enter_thr,
                                         double sustain_sec, double exit_margin,
                                         double recompute_sec, double normalizer_settle_sec)
    : fs_(require_positive("fs", fs)),
      window_sec_(require_positive("window_sec", window_sec)),
      enter_thr_(enter_thr),
      exit_thr_(std::min(1.0, enter_thr + exit_margin)),
      good_thr_(std::min(1.0, exit_thr_ + 0.15)),
      sustain_sec_(sustain_sec),
      recompute_sec_(require_positive("recompute_sec", recompute_sec)),
      warmup_sec_(normalizer_settle_sec + window_sec + sustain_sec),
      _grid_n(grid_points(window_sec, fs)),
      _history_capacity(history_size(sustain_sec, recompute_sec)),
      _state_ticks{{std::string(STATE_GOOD), 0}, {std::string(STATE_MARGINAL), 0},
                   {std::string(STATE_INSUFFICIENT), 0}} {
  if (_grid_n < kMinFilterableGrid) {
    throw std::invalid_argument("PulseQualityMonitor: a window of " + textform::str(window_sec) +
                                " s at " + textform::str(fs) + " Hz gives " +
                                textform::str(_grid_n) + " grid points; at least " +
                                textform::str(kMinFilterableGrid) + " are needed to filter it");
  }
  // Rejects rates that would leave _bandpass without a valid band. At 1.4 Hz the top would be
  // 0.665 Hz, below the 0.7 Hz lower edge.
  const double top = std::min(BEAT_BAND_HI_HZ, 0.95 * fs / 2.0);
  if (!(top > CARD_LO_HZ)) {
    throw std::invalid_argument("PulseQualityMonitor: fs " + textform::str(fs) +
                                " Hz is too low for the cardiac band from " +
                                textform::str(CARD_LO_HZ) + " Hz");
  }
}

std::optional<QualitySample> PulseQualityMonitor::update(std::optional<double> pulse_wave,
                                                         bool bad_face, double skin_red,
                                                         std::optional<double> now) {
  if (!pulse_wave || !std::isfinite(*pulse_wave)) return std::nullopt;
  // A non-finite time would stop the trimming and let the buffer grow without bound.
  if (now && !std::isfinite(*now)) return std::nullopt;
  ++_samples_seen;
  // Without a given time the clock is the count of finite samples over the rate, so skipped
  // samples do not advance it. The first sample falls at 1 / fs.
  const double t = now ? *now : static_cast<double>(_samples_seen) / fs_;
  if (!_frames.empty() && !(t > _frames.back().t)) return std::nullopt;

  _frames.push_back({t, *pulse_wave, bad_face,
                     std::isfinite(skin_red) ? skin_red : std::numeric_limits<double>::quiet_NaN()});
  // Trimming looks at the second frame, so one frame at or before the start survives as left
  // neighbour for the first grid points. With a start of 8.0 and frames at 7.90, 7.95 and 8.02,
  // only 7.90 goes.
  const double window_start = t - window_sec_;
  while (_frames.size() >= 2 && _frames[1].t <= window_start) _frames.pop_front();
  if (!_first_sample_t) _first_sample_t = t;

  if (_last_eval_t && t - *_last_eval_t < recompute_sec_) return std::nullopt;
  // The buffer must reach back to the window start; the tolerance absorbs rounding in the times.
  // Returning before _last_eval_t is set lets the first full window be evaluated at once.
  if (_frames.front().t > window_start + 1e-9) return std::nullopt;
  // Set before the evaluation, so that one that throws is retried only after the next interval,
  // not on the following frame.
  _last_eval_t = t;

  WindowEvaluation result;
  try {
    result = _evaluate(t);
  } catch (const std::exception& error) {
    _failure_notice.report(error);
    throw;
  }
  _score = result.score;
  _cause = result.cause;
  _last_metrics = result.metrics;
  // The new score must enter the history before _resolve_state runs, as the median includes it.
  _scores.push_back(result.score);
  if (_scores.size() > _history_capacity) _scores.pop_front();
  _state = _resolve_state(t);

  ++_ticks;
  _score_sum += _score;
  // "warmup" has no counter, so those evaluations raise only _ticks and the score sum.
  if (auto counted = _state_ticks.find(_state); counted != _state_ticks.end()) ++counted->second;
  return QualitySample{_score, _state, _cause, std::move(result.metrics)};
}

std::vector<double> PulseQualityMonitor::_resample_window(double now) const {
  std::vector<double> times;
  std::vector<double> values;
  times.reserve(_frames.size());
  values.reserve(_frames.size());
  for (const Frame& frame : _frames) {
    times.push_back(frame.t);
    values.push_back(frame.pulse);
  }
  std::vector<double> grid(_grid_n);
  const double spacing = window_sec_ / static_cast<double>(_grid_n);
  for (std::size_t k = 0; k < _grid_n; ++k) {
    // The grid leaves out the window start and ends at now: with 360 points over 12 s it runs from
    // start + 1/30 s to now.
    grid[k] = now - window_sec_ + static_cast<double>(k + 1) * spacing;
  }
  return dsp::interp(grid, times, values);
}

std::string PulseQualityMonitor::_resolve_state(double now) const {
  if (_scores.size() < _history_capacity) return std::string(STATE_WARMUP);
  if (now - *_first_sample_t < warmup_sec_) return std::string(STATE_WARMUP);
  const std::vector<double> history(_scores.begin(), _scores.end());
  const double m = dsp::median(history);
  // Leaving "insufficient" takes a higher median than entering it, which prevents flicker. With
  // limits 0.45 and 0.55, a median of 0.50 stays insufficient if it was so, and is marginal
  // otherwise.
  if (_state == STATE_INSUFFICIENT && m < exit_thr_) return std::string(STATE_INSUFFICIENT);
  if (_state != STATE_INSUFFICIENT && m < enter_thr_) return std::string(STATE_INSUFFICIENT);
  return std::string(m >= good_thr_ ? STATE_GOOD : STATE_MARGINAL);
}

PulseQualitySummary PulseQualityMonitor::summary() const {
  // At least 1, so a summary without evaluations divides by 1. Warm-up evaluations are part of n:
  // 42 in warm-up and 58 good give a good share of 0.58.
  const double n = static_cast<double>(std::max<long long>(1, _ticks));
  const auto frac = [&](std::string_view state) {
    return round_to(static_cast<double>(_state_ticks.find(state)->second) / n, 3);
  };
  return {round_to(static_cast<double>(_ticks) * recompute_sec_, 1),
          _ticks == 0 ? std::numeric_limits<double>::quiet_NaN() : round_to(_score_sum / n, 3),
          frac(STATE_GOOD),
          frac(STATE_MARGINAL),
          frac(STATE_INSUFFICIENT),
          _state};
}

PulseQualityMonitor monitor_from_constants(const Constants& constants, double fs) {
  const PulseQualityProfile* profile = constants.pulse_quality_profile(constants.PULSE_QUALITY_PROFILE);
  if (!profile) profile = constants.pulse_quality_profile("balanced");
  const double enter_thr = profile ? profile->enter_thr : 0.45;
  const double sustain_sec = profile ? profile->sustain_sec : 30;
  return PulseQualityMonitor(fs, constants.PULSE_QUALITY_WINDOW_SEC, enter_thr, sustain_sec, 0.1,
                             1.0, constants.PULSE_QUALITY_NORMALIZER_SETTLE_SEC);
}

}  // namespace kestrovia::signal_quality
