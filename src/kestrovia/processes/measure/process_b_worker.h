// The measure worker: the third stage of the measurement pipeline, in a process of its own.
#pragma once

#include "interprocess/event.h"
#include "interprocess/process.h"
#include "kestrovia/processes/analysis/analysis_messages.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/measure/measurement_message.h"
#include "kestrovia/processes/telemetry.h"

namespace kestrovia {

// Takes AnalysisMessages from input_queue ("PA->B"), completes the measures, baselines,
// meter and quality fields, and puts one MeasurementMessage per message on output_queue
// ("PB->C") until stop_event is set. Every wait is bounded (0.25 s) and re-tests stop_event.
class ProcessBWorker : public interprocess::Worker<ProcessBWorker> {
 public:
  static constexpr const char* worker_class = "ProcessBWorker";

  ProcessBWorker() = default;
  ProcessBWorker(CountedQueue<AnalysisMessage> input_queue, CountedQueue<MeasurementMessage> output_queue,
                 interprocess::Event pause_event, interprocess::Event stop_event,
                 TelemetryQueue telemetry_queue = TelemetryQueue());

  template <typename F>
  void fields(F& f) {
    f(input_queue, output_queue, pause_event, stop_event, telemetry_queue);
  }

  void run() override;
  // The application has ended: the worker stops as on a session stop.
  void on_parent_ended() override { stop_event.set(); }

  CountedQueue<AnalysisMessage> input_queue;
  CountedQueue<MeasurementMessage> output_queue;
  interprocess::Event pause_event;
  interprocess::Event stop_event;
  TelemetryQueue telemetry_queue;
};

}  // namespace kestrovia
