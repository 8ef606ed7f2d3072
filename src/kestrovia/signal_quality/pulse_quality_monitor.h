// Pulse quality monitor: turns the per-frame pulse samples into a sustained verdict
// ("warmup", "good", "marginal", "insufficient") with a score and a cause, once a second
// of frame time.
#pragma once

#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "constants.h"
#include "kestrovia/signal_quality/quality_common.h"

namespace kestrovia::signal_quality {

inline constexpr double CARD_LO_HZ = 0.7;
inline constexpr double CARD_HI_HZ = 3.0;
inline constexpr double BEAT_BAND_HI_HZ = 3.5;
inline constexpr double HF_NOISE_HI_HZ = 7.0;
inline constexpr double SATURATION_RED = 205.0;
inline constexpr double MAX_BAD_FACE_FRACTION = 0.3;

inline constexpr std::string_view STATE_WARMUP = "warmup";
inline constexpr std::string_view STATE_GOOD = "good";
inline constexpr std::string_view STATE_MARGINAL = "marginal";
inline constexpr std::string_view STATE_INSUFFICIENT = "insufficient";

using Cause = std::optional<std::string>;
inline const Cause CAUSE_NONE = std::nullopt;
inline constexpr std::string_view CAUSE_NOISE = "noise";
inline constexpr std::string_view CAUSE_FACE = "face";
inline constexpr std::string_view CAUSE_SATURATED = "saturated";

// Metric name to raw value, in the order of the score's terms.
using MetricMap = std::vector<std::pair<std::string, double>>;
// The named metric, NaN when the map lacks it.
double metric(const MetricMap& metrics, std::string_view key);

struct MetricRamp {
  const char* key;
  double low;   // value scoring 0
  double high;  // value scoring 1
};
struct MetricWeight {
  const char* key;
  double weight;
};
// Ramp ends and weights of the five metrics, in the order of the score's terms; the weights
// sum to 1.
inline constexpr MetricRamp _RAMPS[] = {
    {"templ_corr", 0.7, 0.92}, {"beat_cv", 0.35, 0.12}, {"snr_db", -1.0, 5.0},
    {"autocorr", 0.3, 0.7},    {"hf_ratio", 0.25, 0.05},
};
inline constexpr MetricWeight _WEIGHTS[] = {
    {"templ_corr", 0.35}, {"beat_cv", 0.2}, {"snr_db", 0.2}, {"autocorr", 0.15}, {"hf_ratio", 0.1},
};

struct QualitySample {
  double score;
  std::string state;
  Cause cause;
  MetricMap metrics;
};
// QualitySample(score=0.612, state='good', cause=None); the metrics are not shown.
std::string to_string(const QualitySample& sample);

struct PulseQualitySummary {
  double evaluated_sec;
  double mean_score;  // NaN when nothing was evaluated
  double good_frac;
  double marginal_frac;
  double insufficient_frac;
  std::string final_state;
};

struct WindowEvaluation {
  double score;
  Cause cause;
  MetricMap metrics;
};

class PulseQualityMonitor {
 public:
  // Throws std::invalid_argument for a configuration that could never evaluate: a rate,
  // window or recompute interval that is not a positive finite number, a grid of 21 points
  // or fewer (too short for zero-phase filtering), or a rate too low for the cardiac band.
  explicit PulseQualityMonitor(double fs, double window_sec = 12, double enter_thr = 0.45,
                               double sustain_sec = 30, double exit_margin = 0.1,
                               double recompute_sec = 1.0, double normalizer_settle_sec = 30.0);
  virtual ~PulseQualityMonitor() = default;
  PulseQualityMonitor(const PulseQualityMonitor&) = default;
  PulseQualityMonitor& operator=(const PulseQualityMonitor&) = default;
  PulseQualityMonitor(PulseQualityMonitor&&) = default;
  PulseQualityMonitor& operator=(PulseQualityMonitor&&) = default;

  double fs() const { return fs_; }
  double window_sec() const { return window_sec_; }
  double enter_thr() const { return enter_thr_; }
  double exit_thr() const { return exit_thr_; }
  double good_thr() const { return good_thr_; }
  double sustain_sec() const { return sustain_sec_; }
  double recompute_sec() const { return recompute_sec_; }
  double warmup_sec() const { return warmup_sec_; }
  std::size_t grid_n() const { return _grid_n; }
  std::size_t history_capacity() const { return _history_capacity; }

  // Feeds one frame. A missing or non-finite pulse sample or frame time, or a frame time not
  // later than the newest buffered one, is ignored. Returns the evaluation when this call ran
  // one. An evaluation error passes to the caller (and is put on the console once); the
  // verdict then keeps its previous values.
  std::optional<QualitySample> update(std::optional<double> pulse_wave, bool bad_face = false,
                                      double skin_red = std::numeric_limits<double>::quiet_NaN(),
                                      std::optional<double> now = std::nullopt);

  const std::string& state() const { return _state; }
  const Cause& cause() const { return _cause; }
  double score() const { return _score; }
  MetricMap metrics() const { return _last_metrics; }
  PulseQualitySummary summary() const;

  // Frames held: the window plus one frame at or before its start.
  std::size_t buffered_frames() const { return _frames.size(); }
  void set_failure_sink(FailureNotice::Sink sink) { _failure_notice.set_sink(std::move(sink)); }

  // One window: score, cause and raw metrics at the evaluation time now.
  virtual WindowEvaluation _evaluate(double now) const;
  // The buffered pulse values interpolated onto grid_n() points ending at now.
  std::vector<double> _resample_window(double now) const;

  // The metrics, on the resampled window x or its band-passed form bp, at the rate fs().
  std::vector<double> _bandpass(std::span<const double> x) const;
  std::pair<double, double> _beat_metrics(std::span<const double> bp) const;  // templ_corr, beat_cv
  double _snr_db(std::span<const double> x) const;
  double _autocorr_periodicity(std::span<const double> bp) const;
  double _hf_ratio(std::span<const double> x) const;

 private:
  struct Frame {
    double t;
    double pulse;
    bool bad_face;
    double skin_red;
  };

  std::string _resolve_state(double now) const;

  double fs_;
  double window_sec_;
  double enter_thr_;
  double exit_thr_;
  double good_thr_;
  double sustain_sec_;
  double recompute_sec_;
  double warmup_sec_;
  std::size_t _grid_n;
  std::size_t _history_capacity;

  std::deque<Frame> _frames;
  std::deque<double> _scores;
  std::optional<double> _first_sample_t;
  std::optional<double> _last_eval_t;
  std::string _state{STATE_WARMUP};
  Cause _cause;
  double _score = std::numeric_limits<double>::quiet_NaN();
  MetricMap _last_metrics;
  long long _samples_seen = 0;
  long long _ticks = 0;
  double _score_sum = 0.0;
  std::map<std::string, long long, std::less<>> _state_ticks;
  FailureNotice _failure_notice{"PulseQualityMonitor.update() - evaluation failed"};
};

// A monitor configured from the quality settings: the profile named PULSE_QUALITY_PROFILE
// (the "balanced" entry for an unknown name, the defaults without either), the window and the
// settling time; fs is the analysis grid rate. Throws std::invalid_argument as the
// constructor does.
PulseQualityMonitor monitor_from_constants(const Constants& constants, double fs);

}  // namespace kestrovia::signal_quality
