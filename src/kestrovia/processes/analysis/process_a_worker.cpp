/*
 * Connects the analysis loop to the worker's queues, events and telemetry. run() fills an
 * AnalysisIo with small functions over these members and an AnalysisSetup with the model path
 * override, the face finder factory, the clocks and the output streams, then leaves all the work
 * to run_analysis(). The functions turn queue exceptions into plain return values, so the loop
 * sees a missing frame or a full queue as an ordinary result. They capture this and locals of
 * run() by reference and must not be used after it returns.
 */
#include "kestrovia/processes/analysis/process_a_worker.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <opencv2/core.hpp>

#include "kestrovia/processes/analysis/analysis_run.h"
#include "kestrovia/processes/queue_helpers.h"
#include "kestrovia/util/measures/jitter.h"
#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia {

ProcessAWorker::ProcessAWorker(CountedQueue<CaptureFrameMessage> input_queue_,
                               CountedQueue<AnalysisMessage> output_queue_, interprocess::Event pause_event_,
                               interprocess::Event stop_event_, TelemetryQueue telemetry_queue_,
                               std::optional<FaceLightProfile> camera_profile_)
    : input_queue(std::move(input_queue_)),
      output_queue(std::move(output_queue_)),
      pause_event(std::move(pause_event_)),
      stop_event(std::move(stop_event_)),
      telemetry_queue(std::move(telemetry_queue_)),
      camera_profile(std::move(camera_profile_)) {}

namespace {

// Seconds since the system clock's epoch; they can jump when the clock is set, so durations belong
// to mono_seconds().
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds of a clock that never runs backwards. The starting point has no meaning, just the
// difference of two readings.
double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ProcessAWorker::run() {
  // The detector has its own scan threads; OpenCV's pool beside them only adds contention.
  cv::setNumThreads(0);
  const Constants& constants = Constants::get();
  AnalysisIo io;
  // A damaged frame message (a writer killed mid-message) is dropped, not fatal.
  ErrorReporter damaged("ProcessAWorker.run() - damaged frame message dropped", 10.0);
  // Gives nullopt both when the wait ran out and when the message was damaged, so the caller
  // treats either as no frame yet and simply asks again.
  io.take = [this, &damaged](double timeout) -> std::optional<CaptureFrame> {
    try {
      CaptureFrameMessage m = input_queue.get(true, timeout);
      return CaptureFrame{m.ret, std::move(m.frame)};
    } catch (const interprocess::Empty&) {
      return std::nullopt;
    } catch (const interprocess::Damaged& e) {
      // The reporter decides whether this failure yields a line; without one, the message is
      // dropped with no output.
      if (auto line = damaged.failure(e.what(), mono_seconds())) {
        std::cerr << *line << std::endl;
      }
      return std::nullopt;
    }
  };
  // False means the queue stayed full for the whole timeout and the message was not queued; what
  // happens to it then is up to the caller.
  io.put = [this](const AnalysisOutput& out, double timeout) {
    const AnalysisMessage message{out.phys, out.display, out.fps, out.ibi_win, out.ibi_winsize};
    try {
      output_queue.put(message, true, timeout);
      return true;
    } catch (const interprocess::Full&) {
      return false;
    }
  };
  io.stop_set = [this] { return stop_event.is_set(); };
  io.pause_set = [this] { return pause_event.is_set(); };
  io.wait_stop = [this](double timeout) { return stop_event.wait(timeout); };
  io.input_depth = [this] { return safe_queue_size(input_queue); };
  io.output_depth = [this] { return safe_queue_size(output_queue); };
  io.publish_stats = [this, &constants](const ProcessAStats& s) {
    publish_runtime_telemetry(telemetry_queue, "ProcessA",
                              {{"input_fps", s.input_fps},
                               {"output_fps", s.output_fps},
                               {"face_hit_rate", s.face_hit_rate},
                               {"face_miss_rate", s.face_miss_rate},
                               {"input_q", s.input_q},
                               {"output_q", s.output_q},
                               {"ibi_fill", s.ibi_fill},
                               {"ibi_target", s.ibi_target}},
                              constants);
  };
  io.publish_too_bright = [this, &constants](const TooBrightEvent& e) {
    publish_runtime_telemetry(
        telemetry_queue, "CaptureHealth",
        {{"condition", "too_bright"},
         {"severity", "info"},
         {"detail", TelemetryStats{{"face_red", e.face_red}, {"red_high", e.red_high}}}},
        constants);
  };
  // The same "ProcessA" source as the statistics, told apart by the startup_error key.
  io.publish_failure = [this, &constants](const std::string& reason) {
    publish_runtime_telemetry(telemetry_queue, "ProcessA", {{"startup_error", reason}}, constants);
  };
  io.release_queues = [this] { _release_queues(output_queue, telemetry_queue); };

  // getenv gives a null pointer when the variable is not set, which must become nullopt: building
  // a std::string from null is undefined. A variable set to nothing is passed on as an empty
  // string.
  const char* override_value = std::getenv("FACE_LANDMARK_MODEL");
  AnalysisSetup setup{constants,
                      camera_profile,
                      override_value ? std::optional<std::string>(override_value) : std::nullopt,
                      [](const std::string& rel) { return util::get_bundled_path(rel); },
                      [](const std::string& path) { return std::make_unique<DlibFaceFinder>(path); },
                      [](double v) { return jittered(v); },
                      {wall_seconds, mono_seconds},
                      std::cout,
                      std::cerr};
  // Other ends of the analysis return normally; just a failed start leaves run() with an
  // exception.
  if (run_analysis(io, setup) == AnalysisEnd::startup_failed) {
    throw AnalysisStartupError("start-up failed; see the line above");
  }
}

}  // namespace kestrovia
