// The recording worker's run over a StageIo: the message loop and the end lines.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "constants.h"
#include "kestrovia/processes/measure/measurement_message.h"
#include "kestrovia/processes/measure/stage_loop.h"
#include "kestrovia/processes/recording/recording_step.h"

namespace kestrovia {

struct RecordingSetup {
  const Constants& constants;
  std::ostream& out;
  std::string output_file;
  std::function<std::string(double)> stamp;  // local time stamp of a wall-clock time
};

// Takes measurement messages until the stop event is set; every wait is bounded and
// re-tests it. A message whose work fails is counted, reported at most once per 5 s and
// still handed on; a damaged message is counted, reported and skipped. Never throws.
void run_recording(const StageIo<MeasurementMessage, MeasurementMessage>& io, const RecordingSetup& setup);

}  // namespace kestrovia
