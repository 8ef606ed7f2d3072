/*
 * Completes each frame's records while carrying intervals, baselines and the meter from frame to
 * frame. The pulse window yields an interval, intervals collect in a newest-first window, and once
 * that is full an RSA value is computed that feeds the baselines and moves the meter. Bad input
 * does not stop this chain: the last values are varied through plus_minus and flagged, so the
 * windows keep filling. The quality monitors are optional, and exceptions from their updates are
 * caught on the spot.
 */
#include "kestrovia/processes/measure/measure_step.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

#include "debug_tools.h"
#include "dsp/savgol.h"
#include "textform/textform.h"

namespace kestrovia {
namespace {

using textform::fixed;
using textform::str;

std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

}  // namespace

// The head starts in the middle, so the first pushes need no move: with capacity 3 they land in
// slots 2, 1 and 0 of 6.
NewestFirstWindow::NewestFirstWindow(std::size_t capacity)
    : capacity_(capacity), head_(capacity), storage_(2 * capacity) {}

// Writes downwards and moves values only when the head is at 0, once every capacity + 1 pushes in
// the long run, so the average cost stays constant. A capacity of 0 drops the value.
void NewestFirstWindow::push_front(double value) {
  if (capacity_ == 0) return;
  if (head_ == 0) {
    // Move the newest capacity - 1 values to the top half and write in front of them.
    const std::size_t keep = std::min(size_, capacity_ - 1);
    // With capacity 3 and a full window, slots 0 and 1 go to 4 and 5, the head becomes 4 and the
    // new value lands in 3; the oldest, in slot 2, is left behind. Source and target cannot
    // overlap because keep is below capacity.
    std::copy_backward(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(keep),
                       storage_.begin() + static_cast<std::ptrdiff_t>(2 * capacity_));
    head_ = 2 * capacity_ - keep;
    size_ = keep;
  }
  storage_[--head_] = value;
  size_ = std::min(size_ + 1, capacity_);
}

// The view points into storage_, so use it before the next push_front, which can overwrite or
// shift what it shows.
std::span<const double> NewestFirstWindow::values() const {
  return std::span<const double>(storage_).subspan(head_, size_);
}

// With a baseline of 7 and a spread of 1, 8.5 gives 2, 7.5 gives 1, 7 gives 0 and 5.5 gives -2. A
// value exactly on the band's edge counts as inside it, and a NaN fails each comparison and gives
// 0.
int meter_step(double rsa_mag, double rsa_base, double rsa_sd) {
  int step = 0;
  if (rsa_mag > rsa_base) {
    step += 1;
  } else if (rsa_mag < rsa_base) {
    step -= 1;
  }
  if (rsa_mag > rsa_base + rsa_sd) {
    step += 1;
  } else if (rsa_mag < rsa_base - rsa_sd) {
    step -= 1;
  }
  return step;
}

// One channel changes on each side of 0: 100 gives {0, 155, 255}, -100 gives {0, 255, 155}. A
// scale beyond 255 either way would push a channel out of range.
BgrColor meter_color(int scale) {
  if (scale > 0) return {0, 255 - scale, 255};
  if (scale < 0) return {0, 255, 255 + scale};
  return {0, 255, 255};
}

MeasureFunctions MeasureFunctions::standard() {
  return {[](std::span<const double> w, double fs) { return kestrovia::get_ibi(w, fs); },
          [](std::span<const double> w, int fs, std::span<const double> sg, int winsize) {
            return kestrovia::get_rsa(w, fs, sg, winsize);
          }};
}

// constants and out are kept as references and must outlive the step. The sizes must stay declared
// before the windows built from them, since members are initialised in declaration order. NaN
// marks both baseline values as not yet known. At 30 frames per second the dropout countdown is
// 225 frames.
MeasureStep::MeasureStep(const Constants& constants, std::ostream& out, RandomSource uniform,
                         MeasureFunctions functions, std::function<std::string()> stamp)
    : constants_(constants),
      out_(out),
      uniform_(std::move(uniform)),
      functions_(std::move(functions)),
      stamp_(std::move(stamp)),
      rsa_winsize_(constants.processing_window_samples(constants.RSA_WINDOW_SEC)),
      baseline_size_(constants.processing_window_samples(constants.BASELINE_WINDOW_SEC)),
      dynamic_baseline_winsize_(constants.processing_window_samples(constants.DYNAMIC_BASELINE_WINDOW_SEC)),
      dynamic_baseline_min_samples_(constants.processing_window_samples(constants.DYNAMIC_BASELINE_MIN_SEC)),
      dropout_cooldown_frames_(static_cast<int>(constants.CAM_FPS * 7.5)),
      rsa_win_(static_cast<std::size_t>(std::max(rsa_winsize_, 0))),
      dynamic_baseline_window_(static_cast<std::size_t>(std::max(dynamic_baseline_winsize_, 0))),
      rsa_mag_base_(std::nan("")),
      rsa_mag_base_sd_(std::nan("")) {
  if (!stamp_) stamp_ = [] { return std::string(); };
  baseline_.reserve(static_cast<std::size_t>(std::max(baseline_size_, 0)));

  out_ << "ProcessBWorker.run() - Getting Sav-Gol Coefficients" << std::endl;
  rsa_coeffs_ = dsp::savgol_coeffs(static_cast<std::size_t>(constants.rsa_savgol_window_samples()),
                                   constants.RSA_SAVGOL_POLYORDER);

  if (constants.PULSE_QUALITY_ENABLED) {
    try {
      quality_monitor_.emplace(signal_quality::monitor_from_constants(constants, constants.CAM_FPS));
      out_ << "ProcessBWorker.run() - Pulse quality monitor active (profile=" << constants.PULSE_QUALITY_PROFILE
           << ", enter_thr=" << str(quality_monitor_->enter_thr()) << ", sustain=" << str(quality_monitor_->sustain_sec())
           << "s, warmup=" << str(quality_monitor_->warmup_sec()) << "s)" << std::endl;
    } catch (const std::exception& e) {
      // The throw may have come after emplace succeeded, so the reset makes sure process() finds
      // no monitor.
      quality_monitor_.reset();
      out_ << "ProcessBWorker.run() - Pulse quality monitor unavailable: " << e.what() << std::endl;
    }
  }
  if (constants.RSA_QUALITY_ENABLED) {
    try {
      rsa_monitor_.emplace(signal_quality::rsa_monitor_from_constants(constants, constants.CAM_FPS));
      out_ << "ProcessBWorker.run() - RSA reliability monitor active (window=" << rsa_monitor_->rsa_window_frames()
           << " IBI frames, step>" << str(rsa_monitor_->step_bpm_per_s()) << " bpm/s)" << std::endl;
    } catch (const std::exception& e) {
      rsa_monitor_.reset();
      out_ << "ProcessBWorker.run() - RSA reliability monitor unavailable: " << e.what() << std::endl;
    }
  }
}

// The order matters: the countdown marks bad_ibi before ibi_update hands that flag to the RSA
// monitor, the monitor's fields are read after its update, and rsa_update comes last because the
// flag decides whether it measures or holds. Once the interval window is full, the RSA update runs
// on each frame.
MeasureUpdates MeasureStep::process(phys_data_dict& phys, display_dict& display, std::span<const double> ibi_win,
                                    int ibi_winsize) {
  MeasureUpdates updates;
  // Frames that follow a face loss are not trusted until the pulse window has refilled.
  if (phys.bad_face) {
    // Each frame without a face restarts the countdown: from 225, the next 225 frames with a face
    // are marked bad too.
    post_dropout_frames_ = dropout_cooldown_frames_;
  } else if (post_dropout_frames_ > 0) {
    --post_dropout_frames_;
    phys.bad_ibi = true;
  }

  if (quality_monitor_) pulse_quality(phys);

  if (ibi_winsize >= 0 && ibi_win.size() >= static_cast<std::size_t>(ibi_winsize)) {
    updates.ibi = true;
    ibi_update(phys, display, ibi_win);
  }

  if (rsa_monitor_) rsa_quality_fields(phys);

  if (rsa_win_.size() >= static_cast<std::size_t>(rsa_winsize_)) {
    updates.rsa = true;
    rsa_update(phys, display);
  } else {
    display.kestrovia_output = blank_display_image();
    display.marker_color = {255, 255, 255};
  }

  display.rsa_fill = static_cast<int>(rsa_win_.size());
  display.rsa_size = rsa_winsize_;
  display.baseline_fill = static_cast<int>(baseline_.size());
  display.baseline_size = baseline_size_;
  return updates;
}

// A scoring failure is logged and goes no further, so the frame still gets its measures.
// Diagnostic lines are spaced by the frame's own time.
void MeasureStep::pulse_quality(phys_data_dict& phys) {
  try {
    quality_monitor_->update(phys.pulse_wave, phys.bad_face, phys.skin_red, phys.time);
    phys.pulse_quality = quality_monitor_->score();
    phys.pulse_quality_state = quality_monitor_->state();
    phys.pulse_quality_cause = quality_monitor_->cause().value_or("");
    const double now_t = phys.time;
    if (now_t - last_quality_log_ >= 5.0) {
      const auto metrics = quality_monitor_->metrics();
      DebugTools::dprint("ProcessBWorker.run() - QualityDiag | score=" + fixed(quality_monitor_->score(), 3) +
                         " state=" + quality_monitor_->state() + " cause=" + str(quality_monitor_->cause()) +
                         " templCorr=" + fixed(signal_quality::metric(metrics, "templ_corr"), 3) +
                         " beatCV=" + fixed(signal_quality::metric(metrics, "beat_cv"), 3) +
                         " snr=" + fixed(signal_quality::metric(metrics, "snr_db"), 2) + "dB");
      last_quality_log_ = now_t;
    }
  } catch (const std::exception& e) {
    DebugTools::dprint(std::string("ProcessBWorker.run() - quality scoring failed: ") + e.what());
  }
}

void MeasureStep::ibi_update(phys_data_dict& phys, display_dict& display, std::span<const double> ibi_win) {
  const bool bad_face = phys.bad_face;
  const double last_ibi = ibi_;
  double raw_ibi = 0.0;
  if (!bad_face) {
    const IbiResult r = functions_.get_ibi(ibi_win, constants_.CAM_FPS);
    raw_ibi = r.ibi;
    hr_ = r.hr;
    pulse_amp_ = r.pulse_amplitude;
    pulse_slope_ = r.pulse_slope;
  } else {
    DebugTools::dprint("ProcessBWorker.run() - ibi=" + str(ibi_) + ", hr=" + str(hr_) +
                       ", pulse_amp=" + str(pulse_amp_) + ", pulse_slope=" + str(pulse_slope_));
    // Without a face there is nothing to measure, so the last values are varied instead. The
    // results are stored back, so a longer loss varies values that were already varied.
    const double held[] = {ibi_, hr_, pulse_amp_, pulse_slope_};
    const std::vector<double> j = plus_minus(held, 0.1, uniform_);
    raw_ibi = j[0];
    hr_ = j[1];
    pulse_amp_ = j[2];
    pulse_slope_ = j[3];
    phys.bad_ibi = true;
  }
  ibi_ = check_ibi_bounds(raw_ibi, last_ibi, uniform_);
  const bool replaced = std::fabs(ibi_ - raw_ibi) > 1e-09;
  const bool non_finite = !std::isfinite(raw_ibi) || !std::isfinite(hr_) || !std::isfinite(pulse_amp_) ||
                          !std::isfinite(pulse_slope_);
  if (constants_.ENABLE_PULSE_DIAGNOSTICS && (non_finite || replaced)) {
    out_ << stamp_() << " | IBIDiag | raw_ibi=" << str(raw_ibi) << " bounded_ibi=" << str(ibi_)
         << " last_ibi=" << str(last_ibi) << " hr=" << str(hr_) << " pulse_amp=" << str(pulse_amp_)
         << " pulse_slope=" << str(pulse_slope_) << " bad_face=" << str(bad_face) << std::endl;
  }
  if (!std::isfinite(hr_) || replaced) phys.bad_ibi = true;

  // Held and replaced intervals are pushed too, so the window gains exactly one value per update.
  rsa_win_.push_front(ibi_);
  if (rsa_monitor_) {
    try {
      // Comes after the last change to bad_ibi in this update, so the monitor sees the final flag.
      rsa_monitor_->update(ibi_win, ibi_, bad_face, phys.bad_ibi, phys.time);
    } catch (const std::exception& e) {
      DebugTools::dprint(std::string("ProcessBWorker.run() - RSA reliability failed: ") + e.what());
    }
  }
  phys.ibi = ibi_;
  phys.hr = hr_;
  phys.pulse_amplitude = pulse_amp_;
  phys.pulse_slope = pulse_slope_;
  display.marker_color = {255, 255, 255};
}

// Dereferences the monitor without a test, so the caller must check that it exists.
void MeasureStep::rsa_quality_fields(phys_data_dict& phys) const {
  const auto& m = *rsa_monitor_;
  phys.rsa_quality = m.score();
  phys.rsa_quality_state = m.state();
  phys.rsa_quality_cause = m.cause().value_or("");
  phys.rsa_conf_p10 = m.conf_p10();
  phys.rsa_step_count = m.state() != signal_quality::RSA_STATE_WARMUP ? Whole(m.step_count()) : Whole();
  phys.rsa_contam_frac = m.contam_frac();
}

void MeasureStep::rsa_update(phys_data_dict& phys, display_dict& display) {
  const bool bad_ibi = phys.bad_ibi;
  // Saved first because both branches overwrite rsa_mag_ and the bounds check needs the previous
  // value.
  const double last_rsa_mag = rsa_mag_;
  if (!bad_ibi) {
    const RsaResult r = functions_.get_rsa(rsa_win_.values(), constants_.CAM_FPS, rsa_coeffs_, rsa_winsize_);
    rsa_mag_ = r.rsa_mag;
    rsa_freq_ = r.freq;
  } else {
    const double held[] = {rsa_mag_, rsa_freq_};
    const std::vector<double> j = plus_minus(held, 0.1, uniform_);
    rsa_mag_ = j[0];
    rsa_freq_ = j[1];
    phys.bad_rsa = true;  // a held value is not a measurement
  }
  const double candidate = rsa_mag_;
  rsa_mag_ = check_rsa_bounds(candidate, last_rsa_mag, uniform_);
  if (rsa_mag_ != candidate) phys.bad_rsa = true;  // out of bounds (or NaN): replaced
  phys.rsa_mag = rsa_mag_;
  phys.rsa_freq = rsa_freq_;

  dynamic_baseline_window_.push_front(rsa_mag_);
  if (baseline_.size() < static_cast<std::size_t>(baseline_size_)) {
    baseline_.push_back(rsa_mag_);
    if (baseline_.size() == static_cast<std::size_t>(baseline_size_)) {
      // Values are appended oldest first, so the second half is the newer one: indices 5 to 9 of
      // 10 values, 5 to 10 of 11. This runs once, when the last place fills, and the spread stays
      // fixed from then on.
      const auto newer = std::span<const double>(baseline_).subspan(baseline_.size() / 2);
      const double mean = std::accumulate(newer.begin(), newer.end(), 0.0) / static_cast<double>(newer.size());
      double squares = 0.0;
      for (double v : newer) squares += (v - mean) * (v - mean);
      // Only the baseline is clamped; the spread is taken around the unclamped mean and divided by
      // the full count.
      rsa_mag_base_ = std::clamp(mean, constants_.RSA_BASELINE_LOWER, constants_.RSA_BASELINE_UPPER);
      rsa_mag_base_sd_ = std::sqrt(squares / static_cast<double>(newer.size()));
    }
  }
  const bool dynamic_ready = dynamic_baseline_window_.size() >= static_cast<std::size_t>(dynamic_baseline_min_samples_);
  // The previous base goes in and the drifted one replaces it, so the static result serves only as
  // a starting value.
  if (dynamic_ready) rsa_mag_base_ = update_dynamic_baseline(rsa_mag_base_, dynamic_baseline_window_.values());
  phys.rsa_base = rsa_mag_base_;
  phys.rsa_std = rsa_mag_base_sd_;

  // The spread is NaN until the static baseline is complete; before that the meter stands still
  // and the colour fields are left alone.
  if (dynamic_ready && std::isfinite(rsa_mag_base_sd_)) {
    // The scale accumulates: at +2 per update it goes from 0 to 254 in 127 updates, and the clamp
    // stops the 128th at 255.
    scale_ = std::clamp(scale_ + meter_step(rsa_mag_, rsa_mag_base_, rsa_mag_base_sd_), -255, 255);
    const BgrColor color = meter_color(scale_);
    phys.color_red = color[2];
    phys.color_green = color[1];
    display.kestrovia_output = cv::Mat(display_dict::kBlankSide, display_dict::kBlankSide, CV_8UC3,
                                       cv::Scalar(color[0], color[1], color[2]));
    display.scale = scale_;
    display.marker_color = {0, 0, 0};
  }
}

void MeasureStep::print_summaries() const {
  if (rsa_monitor_) {
    const auto s = rsa_monitor_->summary();
    out_ << "ProcessBWorker.run() - RSAQualitySummary | evaluated=" << str(s.evaluated_sec)
         << "s mean_score=" << str(s.mean_score) << " reliable=" << percent(s.reliable_frac)
         << " doubtful=" << percent(s.doubtful_frac) << " unreliable=" << percent(s.unreliable_frac)
         << " final=" << s.final_state << std::endl;
  }
  if (quality_monitor_) {
    const auto s = quality_monitor_->summary();
    out_ << "ProcessBWorker.run() - QualitySummary | evaluated=" << str(s.evaluated_sec)
         << "s mean_score=" << str(s.mean_score) << " good=" << percent(s.good_frac)
         << " marginal=" << percent(s.marginal_frac) << " insufficient=" << percent(s.insufficient_frac)
         << " final=" << s.final_state << std::endl;
  }
}

}  // namespace kestrovia
