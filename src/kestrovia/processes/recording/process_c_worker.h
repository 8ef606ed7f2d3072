// The recording worker: the last stage of the measurement pipeline, in a process of its own.
#pragma once

#include <string>

#include "interprocess/event.h"
#include "interprocess/process.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/measure/measurement_message.h"
#include "kestrovia/processes/telemetry.h"

namespace kestrovia {

// Takes MeasurementMessages from input_queue ("PB->C"), marks bad data, copies the pulse
// quality into the display record, appends the session row to `output_file` (in the data
// folder) while session logging is on, and puts the pair on output_queue ("PC->display"),
// until stop_event is set. Every wait is bounded (0.25 s) and re-tests stop_event.
class ProcessCWorker : public interprocess::Worker<ProcessCWorker> {
 public:
  static constexpr const char* worker_class = "ProcessCWorker";

  ProcessCWorker() = default;
  ProcessCWorker(CountedQueue<MeasurementMessage> input_queue, CountedQueue<MeasurementMessage> output_queue,
                 interprocess::Event pause_event, interprocess::Event stop_event, std::string output_file,
                 TelemetryQueue telemetry_queue = TelemetryQueue());

  template <typename F>
  void fields(F& f) {
    f(input_queue, output_queue, pause_event, stop_event, output_file, telemetry_queue);
  }

  void run() override;
  // The application has ended: the worker stops as on a session stop.
  void on_parent_ended() override { stop_event.set(); }

  CountedQueue<MeasurementMessage> input_queue;
  CountedQueue<MeasurementMessage> output_queue;
  interprocess::Event pause_event;
  interprocess::Event stop_event;
  std::string output_file;
  TelemetryQueue telemetry_queue;
};

}  // namespace kestrovia
