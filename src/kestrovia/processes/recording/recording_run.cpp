/*
 * Loops over one wait for a message, one RecordingStep pass and one hand-over, and publishes rates
 * when a message finds the telemetry interval over. The step lives for the whole run, so its
 * session file and averages carry on from message to message. The counters cover just the span
 * since the last report. The queues are released after the loop, between the two end lines.
 */
#include "kestrovia/processes/recording/recording_run.h"

namespace kestrovia {

void run_recording(const StageIo<MeasurementMessage, MeasurementMessage>& io, const RecordingSetup& setup) {
  std::ostream& out = setup.out;
  out << "ProcessCWorker.run() - Starting ProcessC" << std::endl;
  double telemetry_last = io.wall();
  long long inputs = 0, bad_face = 0, bad_ibi = 0, bad_rsa = 0, insufficient = 0, outputs = 0;
  RecordingStep step(setup.constants, out, setup.output_file, io.wall, setup.stamp);
  FrameErrors errors("ProcessCWorker.run()", out, io.wall);

  while (!io.stop_set()) {
    std::optional<MeasurementMessage> message = next_message(io, out, "ProcessCWorker.run() - ProcessC is paused", errors);
    if (!message) continue;
    ++inputs;
    try {
      const RecordingCounts c = step.process(message->phys, message->display);
      bad_face += c.bad_face;
      bad_ibi += c.bad_ibi;
      bad_rsa += c.bad_rsa;
      insufficient += c.insufficient_quality;
    } catch (const std::exception& e) {
      // A throw skips the four additions above, but the message already counts as an input and
      // still goes on below.
      errors.report(e);
    }
    if (!hand_over(io, *message)) break;
    ++outputs;

    const double now = io.wall();
    // Rates divide by the time really passed, not the nominal interval: 150 inputs in 5.0 s give
    // 30.0.
    const double elapsed = now - telemetry_last;
    if (elapsed >= setup.constants.RUNTIME_TELEMETRY_INTERVAL_SEC) {
      auto rate = [elapsed](long long n) { return static_cast<double>(n) / elapsed; };
      io.publish({{"input_fps", rate(inputs)},
                  {"output_fps", rate(outputs)},
                  {"bad_face_fps", rate(bad_face)},
                  {"bad_ibi_fps", rate(bad_ibi)},
                  {"bad_rsa_fps", rate(bad_rsa)},
                  {"insufficient_quality_fps", rate(insufficient)},
                  {"input_q", io.input_depth()},
                  {"output_q", io.output_depth()}});
      telemetry_last = now;
      inputs = bad_face = bad_ibi = bad_rsa = insufficient = outputs = 0;
    }
  }

  out << "ProcessCWorker.run() - ProcessC ending..." << std::endl;
  io.release_queues();
  out << "ProcessCWorker.run() - ProcessC ended." << std::endl;
}

}  // namespace kestrovia
