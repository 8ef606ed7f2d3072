// main() of window test programs that start real sessions: the workers re-execute this
// program, which then runs only the worker.
#include <gtest/gtest.h>

#include "kestrovia/processes/worker_base.h"
#include "kestrovia/session/worker_pipeline.h"

int main(int argc, char** argv) {
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, kestrovia::session_worker_table())) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
