// RSA reliability monitor: judges once a second whether the inter-beat intervals in the RSA
// window can support the RSA value ("reliable", "doubtful", "unreliable"), from the heart-rate
// peak confidence, heart-rate jumps between ticks and contaminated frames.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "constants.h"
#include "kestrovia/signal_quality/quality_common.h"

namespace kestrovia::signal_quality {

inline constexpr std::string_view RSA_STATE_WARMUP = "warmup";
inline constexpr std::string_view RSA_STATE_RELIABLE = "reliable";
inline constexpr std::string_view RSA_STATE_DOUBTFUL = "doubtful";
inline constexpr std::string_view RSA_STATE_UNRELIABLE = "unreliable";
inline constexpr std::string_view RSA_CAUSE_WEAK_PEAK = "weak_hr_peak";
inline constexpr std::string_view RSA_CAUSE_HR_JUMPS = "hr_jumps";
inline constexpr std::string_view RSA_CAUSE_CONTAMINATED = "contaminated";

struct RSAQualitySample {
  double score;
  std::string state;
  std::optional<std::string> cause;
  double conf_p10;
  long long step_count;
  double contam_frac;
};

struct RSAQualitySummary {
  double evaluated_sec;
  double mean_score;  // NaN when nothing was evaluated
  double reliable_frac;
  double doubtful_frac;
  double unreliable_frac;
  std::string final_state;
};

// A (low, high) pair for _ramp: low scores 0, high scores 1.
using Ramp = std::pair<double, double>;

class RSAQualityMonitor {
 public:
  // Throws std::invalid_argument for a configuration that could never evaluate: a rate,
  // window or recompute interval that is not positive, a rate whose Nyquist frequency does
  // not lie above the heart-rate band, or a ramp with equal ends.
  RSAQualityMonitor(double fs, long long rsa_window_frames, Ramp conf_ramp, double step_bpm_per_s,
                    Ramp step_ramp, Ramp contam_ramp, double reliable_thr, double unreliable_thr,
                    double recompute_sec = 1.0);
  virtual ~RSAQualityMonitor() = default;
  RSAQualityMonitor(const RSAQualityMonitor&) = default;
  RSAQualityMonitor& operator=(const RSAQualityMonitor&) = default;
  RSAQualityMonitor(RSAQualityMonitor&&) = default;
  RSAQualityMonitor& operator=(RSAQualityMonitor&&) = default;

  double fs() const { return fs_; }
  long long rsa_window_frames() const { return rsa_window_frames_; }
  Ramp conf_ramp() const { return conf_ramp_; }
  Ramp step_ramp() const { return step_ramp_; }
  Ramp contam_ramp() const { return contam_ramp_; }
  double step_bpm_per_s() const { return step_bpm_per_s_; }
  double reliable_thr() const { return reliable_thr_; }
  double unreliable_thr() const { return unreliable_thr_; }
  double recompute_sec() const { return recompute_sec_; }

  // Feeds one IBI frame, right after its interval entered the RSA window. pulse_window is the
  // pulse window the interval came from; ibi_ms the interval as appended (absent or not
  // positive: no heart rate this frame). Returns the evaluation on a tick with a full window.
  // A failure of the peak confidence passes to the caller (and is put on the console once)
  // with nothing of the call recorded. A non-finite now is never a tick.
  std::optional<RSAQualitySample> update(std::span<const double> pulse_window,
                                         std::optional<double> ibi_ms, bool bad_face = false,
                                         bool bad_ibi = false,
                                         std::optional<double> now = std::nullopt);

  double score() const { return _score; }
  const std::string& state() const { return _state; }
  const std::optional<std::string>& cause() const { return _cause; }
  double conf_p10() const { return _conf_p10; }
  long long step_count() const { return _step_count; }
  double contam_frac() const { return _contam_frac; }
  RSAQualitySummary summary() const;

  void set_failure_sink(FailureNotice::Sink sink) { _failure_notice.set_sink(std::move(sink)); }

 protected:
  // The heart-rate peak confidence of one tick's pulse window.
  virtual double _peak_confidence(std::span<const double> pulse_window) const;

 private:
  struct FrameRecord {
    bool contaminated;
    double conf;
    bool step;
  };

  void _evaluate();

  double fs_;
  long long rsa_window_frames_;
  Ramp conf_ramp_;
  Ramp step_ramp_;
  Ramp contam_ramp_;
  double step_bpm_per_s_;
  double reliable_thr_;
  double unreliable_thr_;
  double recompute_sec_;

  std::deque<FrameRecord> _frames;
  long long _appended = 0;
  std::optional<double> _last_tick_t;
  std::optional<double> _last_tick_hr;
  double _score = std::numeric_limits<double>::quiet_NaN();
  std::string _state{RSA_STATE_WARMUP};
  std::optional<std::string> _cause;
  double _conf_p10 = std::numeric_limits<double>::quiet_NaN();
  long long _step_count = 0;
  double _contam_frac = std::numeric_limits<double>::quiet_NaN();
  long long _ticks = 0;
  double _score_sum = 0.0;
  std::map<std::string, long long, std::less<>> _state_ticks;
  FailureNotice _failure_notice{"RSAQualityMonitor.update() - HR-peak confidence failed"};
};

// A monitor configured from the RSA settings; rsa_window_frames is the RSA window in frames.
// Throws what processing_window_samples or the constructor throws.
RSAQualityMonitor rsa_monitor_from_constants(const Constants& constants, double fs);

}  // namespace kestrovia::signal_quality
