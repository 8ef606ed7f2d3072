/*
 * Runs the measure stage in its own process. The worker only holds the queues and events; run()
 * wraps them in a StageIo and hands that to run_measure with the settings, console, random source
 * and signal functions.
 */
#include "kestrovia/processes/measure/process_b_worker.h"

#include <iostream>
#include <utility>

#include "kestrovia/processes/measure/measure_run.h"
#include "kestrovia/processes/measure/stage_io.h"

namespace kestrovia {

ProcessBWorker::ProcessBWorker(CountedQueue<AnalysisMessage> input_queue_,
                               CountedQueue<MeasurementMessage> output_queue_, interprocess::Event pause_event_,
                               interprocess::Event stop_event_, TelemetryQueue telemetry_queue_)
    : input_queue(std::move(input_queue_)),
      output_queue(std::move(output_queue_)),
      pause_event(std::move(pause_event_)),
      stop_event(std::move(stop_event_)),
      telemetry_queue(std::move(telemetry_queue_)) {}

void ProcessBWorker::run() {
  const Constants& constants = Constants::get();
  // The handles are copied into io, so the members stay usable, as on_parent_ended needs for
  // stop_event.
  auto io = queue_stage_io<AnalysisMessage, MeasurementMessage>(input_queue, output_queue, pause_event, stop_event,
                                                               telemetry_queue, "ProcessB", constants);
  run_measure(io, MeasureSetup{constants, std::cout, process_random(), MeasureFunctions::standard(),
                               [] { return local_time_stamp(wall_seconds()); }});
}

}  // namespace kestrovia
