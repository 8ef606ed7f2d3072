// The pool that runs the detector's scans side by side.
#include "kestrovia/processes/analysis/task_pool.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kestrovia {
namespace {

TEST(TaskPool, RunsEveryTaskOnceJobAfterJob) {
  for (unsigned threads : {0u, 1u, 4u}) {
    TaskPool pool(threads);
    for (std::size_t count : {0u, 1u, 5u, 64u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.run(count, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << threads << " threads, task " << i;
    }
  }
}

TEST(TaskPool, ThrowsAgainWhatATaskThrewAndStaysUsable) {
  TaskPool pool(2);
  std::atomic<int> finished = 0;
  EXPECT_THROW(pool.run(6,
                        [&](std::size_t i) {
                          if (i == 3) throw std::runtime_error("scan failed");
                          ++finished;
                        }),
               std::runtime_error);
  EXPECT_EQ(finished, 5);  // the other tasks still ran and ended before run() returned
  std::atomic<int> again = 0;
  pool.run(3, [&](std::size_t) { ++again; });
  EXPECT_EQ(again, 3);
}

}  // namespace
}  // namespace kestrovia
