// What every process of a session does first, and the entry of a started worker.
#pragma once

#include <optional>

#include "interprocess/process.h"

namespace kestrovia {

// The process-wide set-up of the worker module, in every process (the application's
// included): DebugTools::verbose off, the null device in place of a missing standard
// output or error, and both streams line-buffered.
void set_up_processes_module();

// The entry of a program whose processes may be started as workers: sets the module up
// and, when argv carries the worker marker, runs only that worker of workers and returns
// its exit code; otherwise none. A worker's class is added to the program's table with
// interprocess::worker_entry<Class>() (see interprocess/process.h).
std::optional<int> run_worker_if_requested(int argc, char** argv, const interprocess::WorkerTable& workers);

}  // namespace kestrovia
