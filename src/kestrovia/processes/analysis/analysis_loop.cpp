/*
 * Runs the face and skin analyzer on a frame, copies what it found into the two records and feeds
 * the pulse track either a new sample or a hold. The diagnostics that need bad_face or the final
 * pulse run after both are settled. The caller calls start once, then analyse and after_output for
 * a frame; counters and trackers carry over between frames.
 */
#include "kestrovia/processes/analysis/analysis_loop.h"

#include <exception>
#include <utility>

#include "debug_tools.h"
#include "textform/textform.h"

namespace kestrovia {

// constants, out and err are kept as references, so they must outlive the loop.
AnalysisLoop::AnalysisLoop(FaceFinder& finder, const HsvBand& skin_band, const Constants& constants,
                           std::function<double(double)> jitter, std::ostream& out, std::ostream& err)
    : analyzer_(finder, skin_band),
      constants_(constants),
      out_(out),
      err_(err),
      pulse_(static_cast<std::size_t>(constants.processing_window_samples(constants.IBI_WINDOW_SEC)),
             static_cast<std::size_t>(constants.processing_window_samples(30)), std::move(jitter)),
      errors_("ProcessAWorker.run() - frame analysis failed, sample held", kErrorReportIntervalSec) {}

void AnalysisLoop::start(double mono_now) { pulse_diag_.start(mono_now); }

void AnalysisLoop::print(double wall_now, const std::string& payload) {
  out_ << diagnostic_timestamp(wall_now) << " | " << payload << std::endl;
}

void AnalysisLoop::analyse(const cv::Mat& frame, phys_data_dict& phys, display_dict& display, double mono_now,
                           double wall_now) {
  // Set before the analysis, so a frame whose analysis throws still has its picture in the record.
  display.camera = frame;
  double confidence = phys_data_dict::kNaN;
  std::optional<FrameAnalysis> analysis;
  try {
    analysis = analyzer_.analyse(frame);
  } catch (const std::exception& e) {
    if (auto line = errors_.failure(e.what(), mono_now)) {
      err_ << *line << std::endl;
    }
  }

  double pulse = phys_data_dict::kNaN;
  bool measured = false;
  // Points into analysis, which is declared outside the try block so that it is still alive for
  // the diagnostics below.
  const SingleFace* one = nullptr;
  if (analysis) {
    phys.face_count = analysis->face_count;
    if (analysis->single) {
      one = &*analysis->single;
      confidence = one->confidence;
      DebugTools::dprint("ProcessAWorker.run() - Face detected with raw_score=" + textform::str(one->raw_confidence) +
                         " confidence=" + textform::fixed(confidence, 3));
      if (constants_.IS_MACOS) {
        if (auto line = confidence_averager_.add(confidence, one->raw_confidence, mono_now)) {
          print(wall_now, *line);
        }
      }
      phys.face_confidence = confidence;
      display.face = one->face;
      display.mask = one->mask;
      phys.skin_mask_px = one->mask_pixels;
      // The means are in BGR order, so index 2 is red; without usable means skin_red keeps the
      // value the record came with.
      if (one->mask_pixels > 0 && std::isfinite(one->skin_means[0]) && std::isfinite(one->skin_means[1]) &&
          std::isfinite(one->skin_means[2])) {
        phys.skin_red = one->skin_means[2];
      }
      if (one->mask_valid) {
        ++counts_.face_hits;
        phys.bad_face = false;
        // The clamp matters because a negative rate cast to size_t would wrap to a huge count.
        pulse = pulse_.add_valid(one->pulse, static_cast<std::size_t>(std::max(0, constants_.CAM_FPS)));
        measured = true;
      }
    }
  }
  // Three routes lead here: the analysis threw, it gave no single face, or the face's mask was not
  // valid. In the last case confidence and mask are already in the records.
  if (!measured) {
    ++counts_.face_misses;
    phys.bad_face = true;
    pulse = pulse_.hold();
  }
  phys.pulse_wave = pulse;

  if (one != nullptr && constants_.ENABLE_PULSE_DIAGNOSTICS) {
    // A single face with an invalid mask is counted too, and pulse is then the held value.
    pulse_diag_.add_single_face(one->mask_pixels, confidence, one->mask_pixels == 0, one->skin_means, pulse);
  }
  if (auto line = face_lost_.update(phys.bad_face, confidence)) {
    print(wall_now, *line);
  }
}

void AnalysisLoop::after_output(double mono_now, double wall_now) {
  if (!constants_.ENABLE_PULSE_DIAGNOSTICS) {
    return;
  }
  if (auto line = pulse_diag_.check(mono_now, constants_.PULSE_DIAGNOSTIC_INTERVAL_SEC)) {
    print(wall_now, *line);
  }
}

}  // namespace kestrovia
