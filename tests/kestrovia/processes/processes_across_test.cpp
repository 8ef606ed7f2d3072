// The counting queue, telemetry and queue release across real worker processes: this test
// program is started again as each worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "interprocess/event.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/queue_helpers.h"
#include "kestrovia/processes/telemetry.h"
#include "kestrovia/processes/worker_base.h"

namespace {

using interprocess::Event;
using interprocess::Queue;
using kestrovia::CountedQueue;

// Puts three items, then reports the depth it sees once the test process took one.
class ThreePutsWorker : public interprocess::Worker<ThreePutsWorker> {
 public:
  static constexpr const char* worker_class = "ThreePutsWorker";
  template <typename F>
  void fields(F& f) {
    f(queue, put_done, taken, report);
  }
  void run() override {
    for (int i = 0; i < 3; ++i) queue.put(i);
    put_done.set();
    if (taken.wait(60.0)) report.put(queue.qsize());
  }
  CountedQueue<int> queue;
  Event put_done, taken;
  Queue<long long> report;
};

// Puts and gets on a counting queue without pause until it is killed.
class CountingHammerWorker : public interprocess::Worker<CountingHammerWorker> {
 public:
  static constexpr const char* worker_class = "CountingHammerWorker";
  template <typename F>
  void fields(F& f) {
    f(queue);
  }
  void run() override {
    for (int i = 0;; ++i) {
      try {
        queue.put(i, true, 0.01);
      } catch (const interprocess::Full&) {
      }
      if (i % 2 == 0) {
        try {
          queue.get_nowait();
        } catch (const interprocess::Empty&) {
        }
      }
    }
  }
  CountedQueue<int> queue;
};

// Leaves a backlog nobody reads on its output and telemetry queues, optionally releasing them.
class BackloggedWorker : public interprocess::Worker<BackloggedWorker> {
 public:
  static constexpr const char* worker_class = "BackloggedWorker";
  template <typename F>
  void fields(F& f) {
    f(output_queue, telemetry_queue, release, done);
  }
  void run() override {
    for (int i = 0; i < 40; ++i) output_queue.put(std::string(60000, 'b'));
    for (int i = 0; i < 150; ++i) kestrovia::publish_runtime_telemetry(telemetry_queue, "ProcessC", {{"n", i}});
    done.set();
    if (release) kestrovia::_release_queues(nullptr, output_queue, telemetry_queue);
  }
  CountedQueue<std::string> output_queue;
  kestrovia::TelemetryQueue telemetry_queue;
  bool release = false;
  Event done;
};

TEST(CountedQueueAcrossProcesses, OneCounterForEveryHolder) {
  ThreePutsWorker worker;
  worker.queue = CountedQueue<int>(0);
  worker.put_done = Event::create();
  worker.taken = Event::create();
  worker.report = Queue<long long>(0);
  worker.start();
  ASSERT_TRUE(worker.put_done.wait(60.0));
  EXPECT_EQ(worker.queue.get(true, 60.0), 0);
  EXPECT_EQ(worker.queue.qsize(), 2);
  worker.taken.set();
  EXPECT_EQ(worker.report.get(true, 60.0), 2);
  worker.join(60.0);
  EXPECT_EQ(worker.exitcode(), 0);
}

// Workers terminated while they update the counter leave nothing held: the depth, puts and
// gets of this process go on.
TEST(CountedQueueAcrossProcesses, KilledWorkersLeaveNoLock) {
  for (const std::size_t maxsize : {0u, 10u}) {
    CountedQueue<int> queue(maxsize);
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round) {
      CountingHammerWorker hammer;
      hammer.queue = queue;
      hammer.start();
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
      round % 2 ? hammer.kill() : hammer.terminate();
      hammer.join();
      EXPECT_GE(queue.qsize(), 0);
      for (;;) {
        try {
          queue.get(true, 0.05);
        } catch (const interprocess::Empty&) {
          break;
        }
      }
      queue.put(1, true, 60.0);
      EXPECT_EQ(queue.get(true, 60.0), 1);
    }
  }
}

// With its queues released, a worker ends although nobody reads its backlog; without, it
// waits for the backlog to be read.
TEST(ReleaseQueues, WorkerEndsWithAnUnreadBacklog) {
  for (const bool release : {true, false}) {
    BackloggedWorker worker;
    worker.output_queue = CountedQueue<std::string>(0);
    worker.telemetry_queue = kestrovia::TelemetryQueue(100);
    worker.release = release;
    worker.done = Event::create();
    worker.start();
    ASSERT_TRUE(worker.done.wait(60.0));
    if (release) {
      worker.join(60.0);
      EXPECT_FALSE(worker.is_alive());
      EXPECT_EQ(worker.exitcode(), 0);
    } else {
      worker.join(0.2);
      EXPECT_TRUE(worker.is_alive());
      for (int i = 0; i < 40; ++i) worker.output_queue.get(true, 60.0);
      worker.join(60.0);
      EXPECT_EQ(worker.exitcode(), 0);
    }
    // The telemetry queue kept its first 100 records; the rest were dropped by the publisher.
    int records = 0;
    try {
      for (;; ++records) worker.telemetry_queue.get(true, 0.05);
    } catch (const interprocess::Empty&) {
    }
    EXPECT_EQ(records, 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const interprocess::WorkerTable workers = {
      interprocess::worker_entry<ThreePutsWorker>(),
      interprocess::worker_entry<CountingHammerWorker>(),
      interprocess::worker_entry<BackloggedWorker>(),
  };
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, workers)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
