// The measure worker's run over a StageIo: start lines, the message loop and the end lines.
#pragma once

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "constants.h"
#include "kestrovia/processes/measure/measure_step.h"
#include "kestrovia/processes/measure/measurement_message.h"
#include "kestrovia/processes/measure/stage_loop.h"

namespace kestrovia {

struct MeasureSetup {
  const Constants& constants;
  std::ostream& out;
  RandomSource uniform = process_random();
  MeasureFunctions functions = MeasureFunctions::standard();
  std::function<std::string()> stamp;  // local time stamp of diagnostic lines
};

// The "ProcessB" statistics of one telemetry period, keys in their order.
TelemetryStats measure_stats(double elapsed, long long inputs, long long outputs, long long ibi_updates,
                             long long rsa_updates, std::optional<std::int64_t> input_q,
                             std::optional<std::int64_t> output_q, const MeasureStep& step);

// Takes analysis messages (with fields phys, display, ibi_win, ibi_winsize) until the stop
// event is set; every wait is bounded and re-tests it. A frame whose work fails is counted,
// reported at most once per 5 s, and handed on flagged bad_ibi and bad_rsa; a damaged
// message is counted, reported and skipped. Never throws but for a failure before the loop
// (the Savitzky-Golay design), after which the queues are released.
template <typename In>
void run_measure(const StageIo<In, MeasurementMessage>& io, const MeasureSetup& setup) {
  std::ostream& out = setup.out;
  out << "ProcessBWorker.run() - Starting ProcessB..." << std::endl;
  double telemetry_last = io.wall();
  long long inputs = 0, ibi_updates = 0, rsa_updates = 0, outputs = 0;
  std::optional<MeasureStep> step;
  try {
    step.emplace(setup.constants, out, setup.uniform, setup.functions, setup.stamp);
  } catch (...) {
    io.release_queues();
    throw;
  }
  FrameErrors errors("ProcessBWorker.run()", out, io.wall);

  while (!io.stop_set()) {
    std::optional<In> message = next_message(io, out, "ProcessBWorker.run() - ProcessB is paused", errors);
    if (!message) continue;
    ++inputs;
    MeasurementMessage result{std::move(message->phys), std::move(message->display)};
    try {
      MeasureUpdates updates = step->process(result.phys, result.display, message->ibi_win, message->ibi_winsize);
      ibi_updates += updates.ibi;
      rsa_updates += updates.rsa;
    } catch (const std::exception& e) {
      errors.report(e);
      result.phys.bad_ibi = true;
      result.phys.bad_rsa = true;
    }
    if (!hand_over(io, result)) break;
    ++outputs;

    const double now = io.wall();
    const double elapsed = now - telemetry_last;
    if (elapsed >= setup.constants.RUNTIME_TELEMETRY_INTERVAL_SEC) {
      io.publish(measure_stats(elapsed, inputs, outputs, ibi_updates, rsa_updates, io.input_depth(),
                               io.output_depth(), *step));
      inputs = ibi_updates = rsa_updates = outputs = 0;
      telemetry_last = now;
    }
  }

  out << "ProcessBWorker.run() - ProcessB ending..." << std::endl;
  step->print_summaries();
  io.release_queues();
  out << "ProcessBWorker.run() - ProcessB ended." << std::endl;
}

}  // namespace kestrovia
