/*
 * Each call is stored before its callback runs, so one whose callback throws still appears in the
 * records; runs and run_options share their indexes.
 */
#include "standin/system_programs/recording_program_runner.h"

namespace standin::system_programs {

Completed RecordingProgramRunner::run(const Invocation& invocation, const RunOptions& options) {
  runs.push_back(invocation);
  run_options.push_back(options);
  return on_run ? on_run(invocation, options) : Completed{};
}

void RecordingProgramRunner::launch_detached(const Invocation& invocation) {
  launches.push_back(invocation);
  if (on_launch) on_launch(invocation);
}

}  // namespace standin::system_programs
