// Entry program of the desktop application.
#include <cstdio>

#include "kestrovia/processes/analysis/process_a_worker.h"
#include "kestrovia/processes/capture/process0_worker.h"
#include "kestrovia/processes/measure/process_b_worker.h"
#include "kestrovia/processes/recording/process_c_worker.h"
#include "kestrovia/processes/worker_base.h"

namespace {

// Every worker class a session starts. A process started as a worker runs only its class
// and builds no window; add a class with one line: interprocess::worker_entry<Class>().
const interprocess::WorkerTable& worker_table() {
  static const interprocess::WorkerTable workers = {
      interprocess::worker_entry<kestrovia::Process0Worker>(),
      interprocess::worker_entry<kestrovia::ProcessAWorker>(),
      interprocess::worker_entry<kestrovia::ProcessBWorker>(),
      interprocess::worker_entry<kestrovia::ProcessCWorker>(),
  };
  return workers;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, worker_table())) return *code;
  std::fputs("kestrovia_app: the application windows are not part of this build yet.\n", stderr);
  return 1;
}
