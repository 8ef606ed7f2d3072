// A runner that records every call and answers from a script, for tests.
#pragma once

#include <functional>
#include <vector>

#include "standin/system_programs/program_runner.h"

namespace standin::system_programs {

class RecordingProgramRunner final : public ProgramRunner {
 public:
  // Answers a run; may throw StartError or TimedOut to act out those failures. Unset: exit 0,
  // no output.
  std::function<Completed(const Invocation&, const RunOptions&)> on_run;
  // Acts out a detached launch; may throw StartError. Unset: nothing happens.
  std::function<void(const Invocation&)> on_launch;

  std::vector<Invocation> runs;
  std::vector<RunOptions> run_options;
  std::vector<Invocation> launches;

  Completed run(const Invocation& invocation, const RunOptions& options) override;
  void launch_detached(const Invocation& invocation) override;
};

}  // namespace standin::system_programs
