/*
 * Runs the recording stage in its own process. Messages of the same type come in and go out. run()
 * wraps the queues and events in a StageIo and hands it to run_recording together with the output
 * file name and the console.
 */
#include "kestrovia/processes/recording/process_c_worker.h"

#include <iostream>
#include <utility>

#include "kestrovia/processes/measure/stage_io.h"
#include "kestrovia/processes/recording/recording_run.h"

namespace kestrovia {

ProcessCWorker::ProcessCWorker(CountedQueue<MeasurementMessage> input_queue_,
                               CountedQueue<MeasurementMessage> output_queue_, interprocess::Event pause_event_,
                               interprocess::Event stop_event_, std::string output_file_,
                               TelemetryQueue telemetry_queue_)
    : input_queue(std::move(input_queue_)),
      output_queue(std::move(output_queue_)),
      pause_event(std::move(pause_event_)),
      stop_event(std::move(stop_event_)),
      output_file(std::move(output_file_)),
      telemetry_queue(std::move(telemetry_queue_)) {}

void ProcessCWorker::run() {
  const Constants& constants = Constants::get();
  auto io = queue_stage_io<MeasurementMessage, MeasurementMessage>(input_queue, output_queue, pause_event, stop_event,
                                                                  telemetry_queue, "ProcessC", constants);
  // The stamp function formats the wall time it is given, whereas the measure stage's reads the
  // clock itself.
  run_recording(io, {constants, std::cout, output_file, [](double wall) { return local_time_stamp(wall); }});
}

}  // namespace kestrovia
