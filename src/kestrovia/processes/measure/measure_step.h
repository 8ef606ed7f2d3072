// The measure worker's per-frame work and everything it carries from frame to frame:
// inter-beat interval and heart rate, RSA and breathing frequency, the static and the
// drifting RSA baseline, the meter, and both quality monitors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "constants.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"
#include "kestrovia/signal_quality/pulse_quality_monitor.h"
#include "kestrovia/signal_quality/rsa_quality_monitor.h"
#include "kestrovia/util/measures/ibi.h"
#include "kestrovia/util/measures/jitter.h"
#include "kestrovia/util/measures/rsa.h"

namespace kestrovia {

// A bounded window that keeps its newest value at index 0 and drops the oldest at the back.
class NewestFirstWindow {
 public:
  explicit NewestFirstWindow(std::size_t capacity);
  void push_front(double value);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool full() const { return size_ == capacity_; }
  std::span<const double> values() const;

 private:
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t head_;           // index of the newest value in storage_
  std::vector<double> storage_;  // 2 x capacity, so the window is always one contiguous run
};

// The meter's move for one RSA update: +1 above the baseline, +1 more above the band of one
// spread; the same downwards.
int meter_step(double rsa_mag, double rsa_base, double rsa_sd);
// The meter colour (blue, green, red) of a scale in [-255, 255]: green at -255, yellow at
// 0, red at 255.
BgrColor meter_color(int scale);

// The signal operations the step calls; tests put their own in place.
struct MeasureFunctions {
  std::function<IbiResult(std::span<const double> window, double sampling_rate)> get_ibi;
  std::function<RsaResult(std::span<const double> window, int sampling_rate, std::span<const double> sg_coeffs,
                          int winsize)>
      get_rsa;

  static MeasureFunctions standard();
};

struct MeasureUpdates {
  bool ibi = false;  // the pulse window was full: an IBI update ran
  bool rsa = false;  // the interval window was full: an RSA update ran
};

class MeasureStep {
 public:
  // Designs the Savitzky-Golay kernel and builds the monitors the settings ask for, printing
  // their start lines on `out`. A monitor that cannot be built is left out with a line that
  // says why. `stamp` gives the local time stamp of the IBIDiag lines.
  MeasureStep(const Constants& constants, std::ostream& out, RandomSource uniform = process_random(),
              MeasureFunctions functions = MeasureFunctions::standard(),
              std::function<std::string()> stamp = nullptr);

  // Completes one frame's records. An RSA value that is held or replaced sets `bad_rsa`,
  // as a held or replaced interval sets `bad_ibi`.
  MeasureUpdates process(phys_data_dict& phys, display_dict& display, std::span<const double> ibi_win,
                         int ibi_winsize);

  // The end-of-run summary lines of the monitors that exist.
  void print_summaries() const;

  std::size_t rsa_fill() const { return rsa_win_.size(); }
  int rsa_winsize() const { return rsa_winsize_; }
  std::size_t baseline_fill() const { return dynamic_baseline_window_.size(); }
  int dynamic_baseline_winsize() const { return dynamic_baseline_winsize_; }
  double rsa_mag_base() const { return rsa_mag_base_; }
  double rsa_mag_base_sd() const { return rsa_mag_base_sd_; }
  int scale() const { return scale_; }
  bool has_quality_monitor() const { return quality_monitor_.has_value(); }
  bool has_rsa_monitor() const { return rsa_monitor_.has_value(); }

 private:
  void pulse_quality(phys_data_dict& phys);
  void ibi_update(phys_data_dict& phys, display_dict& display, std::span<const double> ibi_win);
  void rsa_quality_fields(phys_data_dict& phys) const;
  void rsa_update(phys_data_dict& phys, display_dict& display);

  const Constants& constants_;
  std::ostream& out_;
  RandomSource uniform_;
  MeasureFunctions functions_;
  std::function<std::string()> stamp_;

  int rsa_winsize_;
  int baseline_size_;
  int dynamic_baseline_winsize_;
  int dynamic_baseline_min_samples_;
  int dropout_cooldown_frames_;
  std::vector<double> rsa_coeffs_;

  NewestFirstWindow rsa_win_;
  std::vector<double> baseline_;
  NewestFirstWindow dynamic_baseline_window_;

  double ibi_ = 750.0;
  double hr_ = 80.0;
  double pulse_amp_ = 0.0;
  double pulse_slope_ = 0.0;
  double rsa_mag_ = 7.0;
  double rsa_freq_ = 0.1;
  int scale_ = 0;
  double rsa_mag_base_;
  double rsa_mag_base_sd_;
  int post_dropout_frames_ = 0;
  double last_quality_log_ = 0.0;

  std::optional<signal_quality::PulseQualityMonitor> quality_monitor_;
  std::optional<signal_quality::RSAQualityMonitor> rsa_monitor_;
};

}  // namespace kestrovia
