// StageIo over the worker's real queues and events.
#pragma once

#include <chrono>
#include <string>

#include "interprocess/event.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/measure/stage_loop.h"
#include "kestrovia/processes/queue_helpers.h"
#include "kestrovia/processes/telemetry.h"

namespace kestrovia {

// Seconds since the system clock's epoch; the value can jump when the clock is set.
double wall_seconds();
// Local time to the millisecond ("2026-12-19 01:02:03.456") of wall-clock seconds.
std::string local_time_stamp(double wall);

// The queues and events are captured by value: each is a handle to the shared channel.
template <typename In, typename Out>
StageIo<In, Out> queue_stage_io(CountedQueue<In> input, CountedQueue<Out> output, interprocess::Event pause,
                                interprocess::Event stop, TelemetryQueue telemetry, std::string component,
                                const Constants& constants) {
  StageIo<In, Out> io;
  // Only Empty becomes an empty result. Other exceptions pass through to next_message, which
  // reports them as failed frames.
  io.take = [input](double timeout) mutable -> std::optional<In> {
    try {
      return input.get(true, timeout);
    } catch (const interprocess::Empty&) {
      return std::nullopt;
    }
  };
  // A full queue gives false instead of an exception, so hand_over can test the stop event and try
  // again.
  io.put = [output](const Out& message, double timeout) mutable {
    try {
      output.put(message, true, timeout);
      return true;
    } catch (const interprocess::Full&) {
      return false;
    }
  };
  io.stop_set = [stop] { return stop.is_set(); };
  io.pause_set = [pause] { return pause.is_set(); };
  io.wait_stop = [stop](double timeout) { return stop.wait(timeout); };
  io.input_depth = [input] { return safe_queue_size(input); };
  io.output_depth = [output] { return safe_queue_size(output); };
  // Unlike the handles, constants is captured by reference and must outlive io.
  io.publish = [telemetry, component, &constants](TelemetryStats stats) {
    publish_runtime_telemetry(telemetry, component, std::move(stats), constants);
  };
  // Takes the output and telemetry queues, the two this stage writes to; the input queue is only
  // read and is left out.
  io.release_queues = [output, telemetry]() mutable { _release_queues(output, telemetry); };
  io.wall = wall_seconds;
  return io;
}

}  // namespace kestrovia
