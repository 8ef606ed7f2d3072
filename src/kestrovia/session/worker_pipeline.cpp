/*
 * Wires the real capture, analysis, measure and recording workers into the generic process
 * pipeline. Each worker's output queue is the next one's input, and all of them share the pause
 * and stop events and the telemetry queue. Building the pipeline only constructs the workers; they
 * run once start_workers is called.
 */
#include "kestrovia/session/worker_pipeline.h"

#include "kestrovia/processes/analysis/process_a_worker.h"
#include "kestrovia/processes/capture/process0_worker.h"
#include "kestrovia/processes/measure/process_b_worker.h"
#include "kestrovia/processes/recording/process_c_worker.h"
#include "kestrovia/session/process_pipeline.h"

namespace kestrovia {

namespace {

using WorkerPipeline = ProcessPipeline<CaptureFrameMessage, AnalysisMessage, MeasurementMessage>;

// The analysis worker's view of the camera profile: every key present, a value or none.
std::optional<FaceLightProfile> face_light_profile(const std::optional<CameraProfile>& profile) {
  if (!profile) return std::nullopt;
  FaceLightProfile view;
  view.matched = profile->_matched;
  // Converts the cap to double while keeping an absent one absent, so no number stands in for a
  // missing limit.
  view.gain_cap = profile->gain_cap ? std::optional<double>(*profile->gain_cap) : std::nullopt;
  view.face_red_low = profile->face_red_low;
  view.face_red_high = profile->face_red_high;
  return view;
}

}  // namespace

std::unique_ptr<SessionPipeline> make_worker_pipeline(const SessionConfig& config, const Constants& constants) {
  // ProcessPipeline calls this inside its constructor, after its queues and events exist, because
  // the workers are built from them.
  const auto make_workers = [config](const WorkerPipeline::Queues& q, const PipelineEvents& e) {
    PipelineWorkers w;
    // Capture has two outputs: the direct queue, which the display empties for its newest frame,
    // and the queue that feeds the analysis.
    w.process0 = std::make_unique<Process0Worker>(q.process0_directframe_queue, q.process0_output_queue,
                                                  e.pause_event, e.stop_event, config.camera_source_index,
                                                  q.telemetry_queue, config.camera_profile);
    w.processA = std::make_unique<ProcessAWorker>(q.process0_output_queue, q.processA_output_queue, e.pause_event,
                                                  e.stop_event, q.telemetry_queue,
                                                  face_light_profile(config.camera_profile));
    w.processB = std::make_unique<ProcessBWorker>(q.processA_output_queue, q.processB_output_queue, e.pause_event,
                                                  e.stop_event, q.telemetry_queue);
    w.processC = std::make_unique<ProcessCWorker>(q.processB_output_queue, q.processC_output_queue, e.pause_event,
                                                  e.stop_event, config.output_file, q.telemetry_queue);
    return w;
  };
  // Moves both records out of the message, which take_measurement has just removed from the queue
  // and does not use again.
  const auto to_measurement = [](MeasurementMessage&& m) {
    return Measurement{std::move(m.phys), std::move(m.display)};
  };
  return std::make_unique<WorkerPipeline>(constants.IS_MACOS, make_workers, to_measurement);
}

// Names the same four worker classes that make_worker_pipeline constructs.
interprocess::WorkerTable session_worker_table() {
  return {interprocess::worker_entry<Process0Worker>(), interprocess::worker_entry<ProcessAWorker>(),
          interprocess::worker_entry<ProcessBWorker>(), interprocess::worker_entry<ProcessCWorker>()};
}

}  // namespace kestrovia
