// The work of one analysis pass between taking a frame and sending its records: face and skin
// analysis, the pulse sample (measured, normalised or held), the record fields and the
// diagnostics. Queue handling and timing stay with the worker.
#pragma once

#include <functional>
#include <ostream>

#include <opencv2/core.hpp>

#include "constants.h"
#include "kestrovia/processes/analysis/analysis_diagnostics.h"
#include "kestrovia/processes/analysis/frame_analyzer.h"
#include "kestrovia/processes/analysis/pulse_track.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia {

class AnalysisLoop {
 public:
  static constexpr double kErrorReportIntervalSec = 10.0;

  // jitter: see PulseTrack. out: diagnostic lines; err: frame error reports.
  AnalysisLoop(FaceFinder& finder, const HsvBand& skin_band, const Constants& constants,
               std::function<double(double)> jitter, std::ostream& out, std::ostream& err);

  // The start of the first pulse diagnostic interval (the session epoch, monotonic seconds).
  void start(double mono_now);

  // Analyses one frame into the pass's records: display camera, face and mask, the face and
  // skin fields, bad_face and pulse_wave. A failure of the analysis is counted and reported
  // (at most once per kErrorReportIntervalSec) and the frame takes the hold path.
  void analyse(const cv::Mat& frame, phys_data_dict& phys, display_dict& display, double mono_now, double wall_now);

  // After the pass's message was sent: the pulse diagnostic line when its interval has passed.
  void after_output(double mono_now, double wall_now);

  TelemetryCounts& counts() { return counts_; }
  const PulseTrack& pulse_track() const { return pulse_; }
  long frame_errors() const { return errors_.total(); }

 private:
  void print(double wall_now, const std::string& payload);

  FrameAnalyzer analyzer_;
  const Constants& constants_;
  std::ostream& out_;
  std::ostream& err_;
  PulseTrack pulse_;
  TelemetryCounts counts_;
  ConfidenceAverager confidence_averager_;
  FaceLostTracker face_lost_;
  PulseDiagnostics pulse_diag_;
  ErrorReporter errors_;
};

}  // namespace kestrovia
