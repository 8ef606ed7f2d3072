// Entry program of the desktop application.
#include <cstdio>

#include "kestrovia/processes/worker_base.h"
#include "kestrovia/session/worker_pipeline.h"

int main(int argc, char** argv) {
  // A process started as a worker runs only its worker class and builds no window.
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, kestrovia::session_worker_table())) return *code;
  std::fputs("kestrovia_app: the application windows are not part of this build yet.\n", stderr);
  return 1;
}
