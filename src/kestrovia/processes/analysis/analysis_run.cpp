/*
 * Drives the worker from start-up to its end. Start-up resolves the model, runs priming, derives
 * the skin band from the primed face and only then builds the frame loop, which needs that band.
 * Each pass takes one frame, analyses it, sends the result, and then lets diagnostics and
 * telemetry follow. Waits are short and repeated so that a stop is noticed, and the queues are
 * released before each return.
 */
#include "kestrovia/processes/analysis/analysis_run.h"

#include <exception>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "kestrovia/processes/analysis/analysis_loop.h"
#include "kestrovia/processes/analysis/landmark_model_path.h"
#include "kestrovia/util/face/debug_views.h"
#include "kestrovia/util/face/skin_calibration.h"
#include "textform/textform.h"

namespace kestrovia {

namespace {

constexpr double kIoErrorReportIntervalSec = 10.0;

// roi is a view that shares the primed frame's reference-counted pixels, so writing to it would
// change that frame.
struct Calibration {
  cv::Mat roi;
  HsvBand band;
};

Calibration calibrate(const PrimingOutcome& primed, const Constants& constants, std::ostream& out) {
  out << "ProcessAWorker.run() - Setting Skin Mask Values" << std::endl;
  const cv::Rect box = cut_face_box(rect_to_bb(primed.face.rect), primed.frame.size());
  Calibration c;
  c.roi = primed.frame(box);
  // OpenCV's colour conversion throws on an empty image, so the debug views are skipped when the
  // box is empty.
  if (!c.roi.empty()) {
    _show_debug_calibration_image("0 - Frame", primed.frame, 3, constants);
    _show_debug_calibration_image("0 - ROI", c.roi, 3, constants);
    if (constants.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW) {
      cv::Mat bgr;
      cv::cvtColor(apply_mask(c.roi).masked_hsv, bgr, cv::COLOR_HSV2BGR);
      _show_debug_calibration_image("0 - Skin Calibration - hsv_mask", bgr, 3, constants);
      cv::Mat raw_hsv;
      cv::cvtColor(c.roi, raw_hsv, cv::COLOR_BGR2HSV);
      cv::cvtColor(raw_hsv, bgr, cv::COLOR_HSV2BGR);
      _show_debug_calibration_image("1 - Skin Calibration - raw_roi_hsv", bgr, 3, constants);
    }
  }
  c.band = calibrate_skin_band(c.roi);
  out << "ProcessAWorker.run() - Skin mask calibrated from raw_roi: low=" << band_triple_text(c.band.low)
      << " high=" << band_triple_text(c.band.high) << std::endl;
  return c;
}

}  // namespace

// A std::exception is handled by phase: during start-up it ends the run, while inside the frame
// loop it costs only the current pass, together with its frame if one was already taken and not
// yet sent.
AnalysisEnd run_analysis(const AnalysisIo& io, const AnalysisSetup& setup) {
  const Constants& constants = setup.constants;
  std::ostream& out = setup.out;
  const auto& clocks = setup.clocks;

  out << "ProcessAWorker.run() - Starting ProcessA..." << std::endl;
  double telemetry_last = clocks.mono();

  // Declared before loop so that it is destroyed after it, since the loop is built on *finder.
  std::unique_ptr<FaceFinder> finder;
  std::unique_ptr<AnalysisLoop> loop;
  double epoch = 0.0;
  double last_cycle = 0.0;
  try {
    out << "ProcessAWorker.run() - Starting dlib model path resolution..." << std::endl;
    const std::string file_loc = resolve_landmark_model_path(out, setup.model_override, setup.bundled_path);
    out << "ProcessAWorker.run() - initializing dlib.shape_predictor..." << std::endl;
    finder = setup.make_finder(file_loc);
    out << "ProcessAWorker.run() - dlib.shape_predictor loaded" << std::endl;

    const PrimingOutcome primed = run_priming({io.take, io.stop_set, *finder, constants, clocks.mono, out});
    if (!primed.primed) {
      io.release_queues();
      return AnalysisEnd::not_primed;
    }
    const Calibration calibration = calibrate(primed, constants, out);
    if (auto event = check_face_light(calibration.roi, setup.camera_profile, constants, out)) {
      io.publish_too_bright(*event);
    }

    out << "ProcessAWorker.run() - Defining baseline length" << std::endl;
    loop = std::make_unique<AnalysisLoop>(*finder, calibration.band, constants, setup.jitter, out, setup.err);
    out << "ProcessAWorker.run() - Setting Start Time" << std::endl;
    // Wall time serves the record timestamps, which are differences from this epoch; intervals and
    // rates use the monotonic clock, which clock adjustments do not move.
    epoch = clocks.wall();
    out << "ProcessAWorker.run() - Session epoch (unix s, CSV time 0): " << textform::fixed(epoch, 6) << std::endl;
    last_cycle = clocks.mono();
    loop->start(last_cycle);
    out << "ProcessAWorker.run() - entering main processing loop" << std::endl;
  } catch (const std::exception& e) {
    setup.err << "ProcessAWorker.run() - start-up failed: " << e.what() << std::endl;
    try {
      io.publish_failure(e.what());
    } catch (const std::exception&) {
      // the report is best effort; the queues are released all the same
    }
    io.release_queues();
    return AnalysisEnd::startup_failed;
  }

  ErrorReporter io_errors("ProcessAWorker.run() - queue operation failed", kIoErrorReportIntervalSec);
  AnalysisEnd end = AnalysisEnd::stopped;
  const int ibi_winsize = static_cast<int>(loop->pulse_track().ibi_win().capacity());
  while (!io.stop_set()) {
    try {
      if (io.pause_set()) {
        out << "ProcessAWorker.run() - ProcessA is paused." << std::endl;
        // wait_stop doubles as the sleep: it returns early on a stop, while the end of a pause is
        // noticed after at most about one second.
        while (io.pause_set() && !io.wait_stop(1.0)) {
        }
        if (io.stop_set()) break;
      }
      const double cycle_time = clocks.mono();
      const double cycle_duration = cycle_time - last_cycle;
      last_cycle = cycle_time;
      // The duration runs from the top of the previous pass to the top of this one, so it includes
      // the wait for the previous frame. A cycle of 0.04 s gives 25 fps; a zero duration gives NaN
      // instead of a division by zero.
      const double fps = cycle_duration > 0 ? 1.0 / cycle_duration : std::numeric_limits<double>::quiet_NaN();
      AnalysisOutput message{phys_data_dict::create(clocks.wall() - epoch, fps), display_dict(), 0, {}, ibi_winsize};

      std::optional<CaptureFrame> item;
      // Retries in steps of kAnalysisWaitSec until a frame comes or stop is set. A frame that
      // arrives together with the stop is still processed; item is empty after the loop only on a
      // stop.
      while (!(item = io.take(kAnalysisWaitSec)) && !io.stop_set()) {
      }
      if (!item) break;
      ++loop->counts().frames_in;
      if (!item->ret) {
        out << "ProcessAWorker.run() - Breaking Main Loop: Failed to grab frame" << std::endl;
        end = AnalysisEnd::failed_grab;
        break;
      }

      loop->analyse(item->frame, message.phys, message.display, clocks.mono(), clocks.wall());
      message.fps = constants.CAM_FPS;
      message.ibi_win = loop->pulse_track().ibi_win().values();
      bool sent = false;
      // The same message is offered again while the output queue is full, so a slow reader delays
      // the loop rather than losing results. Only a stop gives up on it, and such a message is not
      // counted in outputs.
      while (!(sent = io.put(message, kAnalysisWaitSec)) && !io.stop_set()) {
      }
      if (!sent) break;
      ++loop->counts().outputs;

      loop->after_output(clocks.mono(), clocks.wall());
      const double now = clocks.mono();
      const double elapsed = now - telemetry_last;
      // Checked only after a sent message, so no statistics go out while frames are missing or the
      // output queue is full.
      if (elapsed >= constants.RUNTIME_TELEMETRY_INTERVAL_SEC) {
        io.publish_stats(process_a_stats(loop->counts(), elapsed, io.input_depth(), io.output_depth(),
                                         static_cast<long long>(loop->pulse_track().ibi_win().size()), ibi_winsize));
        // Counters and period start are reset together, since the rates divide one by the other:
        // 150 outputs in 10 s are 15 per second. If publishing throws, neither is reset and the
        // period simply grows.
        loop->counts() = TelemetryCounts();
        telemetry_last = now;
      }
    } catch (const std::exception& e) {
      if (auto line = io_errors.failure(e.what(), clocks.mono())) {
        setup.err << *line << std::endl;
      }
      io.wait_stop(kAnalysisWaitSec);  // no busy loop on a failing queue
    }
  }

  out << "ProcessAWorker.run() - ProcessA ending..." << std::endl;
  io.release_queues();
  out << "ProcessAWorker.run() - ProcessA ended." << std::endl;
  return end;
}

}  // namespace kestrovia
