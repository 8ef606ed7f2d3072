/*
 * Judges a fixed number of recent frames by three measures: heart-rate peak confidence, sudden
 * heart-rate steps and the share of contaminated frames. Each update() call that does not throw
 * stores one record, but confidence and steps are worked out only on ticks, at least
 * recompute_sec_ apart. Once the frame window is full, each tick runs _evaluate, which rebuilds
 * the verdict from the stored records, and update() then counts it for summary().
 */
#include "kestrovia/signal_quality/rsa_quality_monitor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/stats.h"
#include "kestrovia/signal_quality/hr_peak_confidence.h"
#include "textform/textform.h"

namespace kestrovia::signal_quality {

namespace {

double require_positive(const char* name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) {
    throw std::invalid_argument(std::string("RSAQualityMonitor: ") + name +
                                " must be a positive number, got " + textform::str(value));
  }
  return value;
}

// Equal ends would make _ramp throw during evaluation, so they are refused at construction.
// Descending ends are allowed and invert the ramp.
Ramp require_ramp(const char* name, Ramp ramp) {
  if (ramp.first == ramp.second) {
    throw std::invalid_argument(std::string("RSAQualityMonitor: ") + name +
                                " needs two different ends, got " + textform::str(ramp.first) +
                                " twice");
  }
  return ramp;
}

}  // namespace

RSAQualityMonitor::RSAQualityMonitor(double fs, long long rsa_window_frames, Ramp conf_ramp,
                                     double step_bpm_per_s, Ramp step_ramp, Ramp contam_ramp,
                                     double reliable_thr, double unreliable_thr,
                                     double recompute_sec)
    : fs_(require_positive("fs", fs)),
      rsa_window_frames_(rsa_window_frames),
      conf_ramp_(require_ramp("conf_ramp", conf_ramp)),
      step_ramp_(require_ramp("step_ramp", step_ramp)),
      contam_ramp_(require_ramp("contam_ramp", contam_ramp)),
      step_bpm_per_s_(step_bpm_per_s),
      reliable_thr_(reliable_thr),
      unreliable_thr_(unreliable_thr),
      recompute_sec_(require_positive("recompute_sec", recompute_sec)),
      _state_ticks{{std::string(RSA_STATE_RELIABLE), 0}, {std::string(RSA_STATE_DOUBTFUL), 0},
                   {std::string(RSA_STATE_UNRELIABLE), 0}} {
  if (rsa_window_frames <= 0) {
    throw std::invalid_argument("RSAQualityMonitor: rsa_window_frames must be positive, got " +
                                textform::str(rsa_window_frames));
  }
  // The heart-rate band-pass needs its upper edge below the Nyquist frequency.
  if (!(IBI_BAND_HZ.second < fs / 2.0)) {
    throw std::invalid_argument("RSAQualityMonitor: fs " + textform::str(fs) +
                                " Hz leaves no room for the heart-rate band up to " +
                                textform::str(IBI_BAND_HZ.second) + " Hz");
  }
}

double RSAQualityMonitor::_peak_confidence(std::span<const double> pulse_window) const {
  return hr_peak_confidence(pulse_window, fs_);
}

std::optional<RSAQualitySample> RSAQualityMonitor::update(std::span<const double> pulse_window,
                                                          std::optional<double> ibi_ms,
                                                          bool bad_face, bool bad_ibi,
                                                          std::optional<double> now) {
  FrameRecord record{bad_face || bad_ibi, std::numeric_limits<double>::quiet_NaN(), false};
  // _appended is read before this frame is counted, so the default clock starts at 0.
  const double t = now ? *now : static_cast<double>(_appended) / fs_;
  // The first finite time is a tick. A non-finite or backward time is not, yet its frame is still
  // stored and still counts for contamination.
  const bool is_tick = std::isfinite(t) && (!_last_tick_t || t - *_last_tick_t >= recompute_sec_);
  if (is_tick) {
    try {
      // A throw here leaves before the record is stored and before _last_tick_t moves, so the next
      // call tries again and the verdict stays as it was.
      record.conf = _peak_confidence(pulse_window);
    } catch (const std::exception& error) {
      _failure_notice.report(error);
      throw;
    }
    // An interval of 800 ms is 75 beats per minute. A missing, non-finite or non-positive interval
    // gives NaN, which neither flags a step nor replaces the remembered rate.
    const double hr = (ibi_ms && std::isfinite(*ibi_ms) && *ibi_ms > 0.0)
                          ? 60000.0 / *ibi_ms
                          : std::numeric_limits<double>::quiet_NaN();
    if (_last_tick_hr && std::isfinite(hr)) {
      // _last_tick_t is set on every tick that sets _last_tick_hr, so it holds a value here. Going
      // from 75 to 90 within 1 s is a change of 15 per second, which is compared with the limit;
      // the comparison has to come before both values are overwritten below.
      const double dt = std::max(t - *_last_tick_t, 1e-06);
      record.step = std::abs(hr - *_last_tick_hr) / dt > step_bpm_per_s_;
    }
    if (std::isfinite(hr)) _last_tick_hr = hr;
    _last_tick_t = t;
  }

  _frames.push_back(record);
  ++_appended;
  // The window is measured in frames, not seconds, and drops its oldest record once it exceeds the
  // limit. Until it is full, ticks still record confidence and steps but return nothing.
  if (static_cast<long long>(_frames.size()) > rsa_window_frames_) _frames.pop_front();
  if (!is_tick || static_cast<long long>(_frames.size()) < rsa_window_frames_) return std::nullopt;

  _evaluate();
  ++_ticks;
  _score_sum += _score;
  // _evaluate has just set _state to one of the three names seeded in the constructor, so the
  // lookup finds an entry.
  ++_state_ticks.find(_state)->second;
  return RSAQualitySample{_score, _state, _cause, _conf_p10, _step_count, _contam_frac};
}

void RSAQualityMonitor::_evaluate() {
  std::vector<double> confs;
  long long steps = 0;
  long long contaminated = 0;
  for (const FrameRecord& record : _frames) {
    if (std::isfinite(record.conf)) confs.push_back(record.conf);
    if (record.step) ++steps;
    if (record.contaminated) ++contaminated;
  }
  // A low percentile lets a modest share of weak ticks lower the result, where a mean would hide
  // them. Without finite confidences it is NaN, which _ramp scores as 0, making the weak peak the
  // cause.
  _conf_p10 = confs.empty() ? std::numeric_limits<double>::quiet_NaN() : dsp::percentile(confs, 10.0);
  _step_count = steps;
  _contam_frac = static_cast<double>(contaminated) / static_cast<double>(_frames.size());

  const std::pair<std::string_view, double> subs[] = {
      {RSA_CAUSE_WEAK_PEAK, _ramp(_conf_p10, conf_ramp_.first, conf_ramp_.second)},
      {RSA_CAUSE_HR_JUMPS,
       _ramp(static_cast<double>(_step_count), step_ramp_.first, step_ramp_.second)},
      {RSA_CAUSE_CONTAMINATED, _ramp(_contam_frac, contam_ramp_.first, contam_ramp_.second)},
  };
  // The score is the smallest sub-score, not an average, so one bad measure cannot be offset by
  // the others. Sub-scores of 0.9, 0.4 and 0.7 give 0.4 with heart-rate jumps as the cause; on a
  // tie the earlier entry wins.
  auto worst = subs[0];
  for (const auto& sub : subs) {
    if (sub.second < worst.second) worst = sub;
  }
  _score = worst.second;
  // The state depends on this score alone, without hysteresis. A score equal to reliable_thr_ is
  // reliable and clears the cause; one equal to unreliable_thr_ is still doubtful if it lies below
  // reliable_thr_.
  if (_score >= reliable_thr_) {
    _state = RSA_STATE_RELIABLE;
    _cause.reset();
  } else {
    _state = _score < unreliable_thr_ ? RSA_STATE_UNRELIABLE : RSA_STATE_DOUBTFUL;
    _cause = std::string(worst.first);
  }
}

RSAQualitySummary RSAQualityMonitor::summary() const {
  // _ticks counts only evaluations of a full window, each with one of the three states, so the
  // shares add up to 1 apart from rounding. The lower bound of 1 avoids dividing by zero before
  // the first.
  const double n = static_cast<double>(std::max<long long>(1, _ticks));
  const auto frac = [&](std::string_view state) {
    return round_to(static_cast<double>(_state_ticks.find(state)->second) / n, 3);
  };
  return {round_to(static_cast<double>(_ticks) * recompute_sec_, 1),
          _ticks == 0 ? std::numeric_limits<double>::quiet_NaN() : round_to(_score_sum / n, 3),
          frac(RSA_STATE_RELIABLE),
          frac(RSA_STATE_DOUBTFUL),
          frac(RSA_STATE_UNRELIABLE),
          _state};
}

RSAQualityMonitor rsa_monitor_from_constants(const Constants& constants, double fs) {
  // The window length is converted from seconds to frames here, and the recompute interval is left
  // at its declared default.
  return RSAQualityMonitor(fs, constants.processing_window_samples(constants.RSA_WINDOW_SEC),
                           constants.RSA_QUALITY_CONF_RAMP, constants.RSA_QUALITY_HR_STEP_BPM_PER_S,
                           constants.RSA_QUALITY_STEP_RAMP, constants.RSA_QUALITY_CONTAM_RAMP,
                           constants.RSA_QUALITY_RELIABLE_THR, constants.RSA_QUALITY_UNRELIABLE_THR);
}

}  // namespace kestrovia::signal_quality
