// The analysis worker: the second stage of the measurement pipeline, in a process of its own.
#pragma once

#include <optional>

#include "interprocess/event.h"
#include "interprocess/process.h"
#include "kestrovia/processes/analysis/analysis_messages.h"
#include "kestrovia/processes/analysis/face_light_check.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/telemetry.h"

namespace kestrovia {

// Takes reduced frames from input_queue ("P0->A") and puts one AnalysisMessage per analysed
// frame on output_queue ("PA->B") until stop_event is set or a frame with a false read flag
// arrives. A start-up failure (landmark model, calibration) is reported on standard error and
// as a "ProcessA" telemetry record with `startup_error`, the queues are released and the
// process ends with exit code 1.
class ProcessAWorker : public interprocess::Worker<ProcessAWorker> {
 public:
  static constexpr const char* worker_class = "ProcessAWorker";

  ProcessAWorker() = default;
  ProcessAWorker(CountedQueue<CaptureFrameMessage> input_queue, CountedQueue<AnalysisMessage> output_queue,
                 interprocess::Event pause_event, interprocess::Event stop_event,
                 TelemetryQueue telemetry_queue = TelemetryQueue(),
                 std::optional<FaceLightProfile> camera_profile = std::nullopt);

  template <typename F>
  void fields(F& f) {
    f(input_queue, output_queue, pause_event, stop_event, telemetry_queue, camera_profile);
  }

  void run() override;
  // The application has ended: the worker stops as on a session stop.
  void on_parent_ended() override { stop_event.set(); }

  CountedQueue<CaptureFrameMessage> input_queue;
  CountedQueue<AnalysisMessage> output_queue;
  interprocess::Event pause_event;
  interprocess::Event stop_event;
  TelemetryQueue telemetry_queue;
  std::optional<FaceLightProfile> camera_profile;
};

}  // namespace kestrovia
