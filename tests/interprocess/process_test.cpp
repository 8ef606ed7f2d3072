// Worker processes and queues across real processes: this test program is started again
// as each worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "test_workers.h"

namespace {

using namespace testworkers;
using interprocess::Empty;
using interprocess::Full;

cv::Mat random_frame(int rows, int cols) {
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::randu(frame, 0, 256);
  return frame;
}

TEST(Process, EchoWorkerGetsCopiedFieldsAndSharedChannels) {
  Queue<EchoMessage> input(10);
  Queue<EchoMessage> output(0);
  Event stop = Event::create();
  EchoWorker worker(input, output, stop, "echo:", {{"gain", 2.5}, {"offset", -1.0}}, std::nullopt);
  worker.start();
  ASSERT_TRUE(worker.pid().has_value());

  const EchoMessage report = output.get(true, 60.0);
  EXPECT_EQ(report.text, "echo: gain=2.500000 offset=-1.000000");
  EXPECT_FALSE(report.value.has_value());

  // Frames of both feed sizes (one in a datagram's file, one small), in order.
  std::vector<EchoMessage> sent;
  for (int i = 0; i < 6; ++i) {
    const bool full_size = i % 2 == 0;
    sent.push_back({std::to_string(i), full_size ? random_frame(720, 1280) : random_frame(8, 8),
                    i == 3 ? std::optional<double>(std::nan("")) : std::optional<double>(i)});
    input.put(sent.back());
  }
  for (const auto& expected : sent) {
    const EchoMessage got = output.get(true, 60.0);
    EXPECT_EQ(got.text, "echo:" + expected.text);
    ASSERT_EQ(got.image.size(), expected.image.size());
    EXPECT_EQ(cv::norm(got.image, expected.image, cv::NORM_INF), 0);
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(std::isnan(*got.value), std::isnan(*expected.value));
  }
  stop.set();
  worker.join(60.0);
  EXPECT_FALSE(worker.is_alive());
  EXPECT_EQ(worker.exitcode(), 0);
}

TEST(Process, ExitCodesAndLifecycle) {
  {
    FailingWorker failing;
    failing.message = "stage failed on purpose";
    failing.start();
    failing.join();
    EXPECT_EQ(failing.exitcode(), 1);
  }
  {
    UnlistedWorker unlisted;
    unlisted.start();
    unlisted.join();
    EXPECT_EQ(unlisted.exitcode(), 2);
  }
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    Queue<EchoMessage> input(0), output(0);
    Event stop = Event::create();
    EchoWorker echo(input, output, stop, "", {}, 1.0);
    EXPECT_FALSE(echo.is_alive());
    EXPECT_EQ(echo.exitcode(), std::nullopt);
    echo.start();
    output.get(true, 60.0);  // running
    EXPECT_THROW(echo.start(), std::logic_error);
    echo.join(0.05);
    EXPECT_TRUE(echo.is_alive());
    EXPECT_EQ(echo.exitcode(), std::nullopt);
    signal_number == SIGTERM ? echo.terminate() : echo.kill();
    echo.join();
    EXPECT_FALSE(echo.is_alive());
    EXPECT_EQ(echo.exitcode(), -signal_number);
    echo.terminate();  // nothing to do any more
  }
}

// The worker inherits its channels and the standard streams, not the other descriptors of
// this process (here one opened without close-on-exec).
TEST(Process, WorkerInheritsOnlyItsChannels) {
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const int high = ::dup2(stray, 700);  // above every number the worker's own channels get
  ASSERT_EQ(high, 700);
  DescriptorProbeWorker probe;
  probe.numbers = {0, 1, 2, high};
  probe.report = Queue<std::vector<int>>(0);
  probe.start();
  const std::vector<int> open = probe.report.get(true, 60.0);
  probe.join(60.0);
  EXPECT_EQ(probe.exitcode(), 0);
  EXPECT_EQ(open, (std::vector<int>{0, 1, 2}));
  ::close(stray);
  ::close(high);
}

// Waits at most limit for the end of pid, a child of this process; its wait status, or none.
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Workers whose starting process is killed with SIGKILL end by themselves: a cooperative one
// through its stop, one that ignores every stop by force after the grace period. This
// process adopts the orphans, so it can collect them.
TEST(Process, WorkersEndWhenTheProcessThatStartedThemIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool steady : {false, true}) {
    SCOPED_TRACE(steady ? "killed while its workers run" : "killed while its workers start");
    StartingWorker parent;
    parent.pids = Queue<int>(0);
    parent.running = Queue<int>(0);
    parent.start();
    const pid_t cooperative = parent.pids.get(true, 60.0);
    const pid_t stubborn = parent.pids.get(true, 60.0);
    if (steady) {
      parent.running.get(true, 60.0);
      parent.running.get(true, 60.0);
    }
    const auto killed_at = std::chrono::steady_clock::now();
    parent.kill();
    parent.join();
    const std::optional<int> cooperative_status = wait_for_end(cooperative, std::chrono::seconds(30));
    const std::optional<int> stubborn_status = wait_for_end(stubborn, std::chrono::seconds(30));
    std::printf("both workers ended %.2f s after their parent\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count());
    ASSERT_TRUE(cooperative_status && stubborn_status) << "a worker outlived its parent";
    EXPECT_TRUE(WIFEXITED(*cooperative_status) && WEXITSTATUS(*cooperative_status) == 0);
    EXPECT_TRUE(WIFEXITED(*stubborn_status) && WEXITSTATUS(*stubborn_status) == 1);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, EventsActAcrossProcesses) {
  Queue<EchoMessage> input(0), output(0);
  Event stop = Event::create();
  EchoWorker echo(input, output, stop, "", {}, std::nullopt);
  echo.start();
  output.get(true, 60.0);
  EXPECT_FALSE(stop.wait(0.01));
  stop.set();
  EXPECT_TRUE(stop.is_set());
  stop.set();
  echo.join(60.0);
  EXPECT_EQ(echo.exitcode(), 0);
  stop.clear();
  EXPECT_FALSE(stop.is_set());

  TwinEventWorker twin;
  twin.first = twin.second = Event::create();
  twin.start();
  twin.first.set();
  twin.join(60.0);
  EXPECT_EQ(twin.exitcode(), 0);
  EXPECT_FALSE(twin.first.is_set());
}

TEST(Process, BoundHoldsAcrossProcessesAndDepthIsShared) {
  setenv("KESTROVIA_STANDIN_SYSTEM", "Windows", 1);  // a persona whose plain queue counts
  Queue<Blob> queue(3);
  PutterWorker putter;
  putter.queue = queue;
  putter.count = 3;
  putter.size = 100;
  putter.done = Event::create();
  putter.puts_returned = SharedCounter(0);
  putter.full_seen = SharedCounter(0);
  putter.start();
  ASSERT_TRUE(putter.done.wait(60.0));
  EXPECT_EQ(putter.full_seen.load(), 2) << "the worker could put beyond the bound";
  EXPECT_TRUE(queue.full());
  EXPECT_THROW(queue.put_nowait(make_blob(1, 0, 1)), Full);
  EXPECT_EQ(queue.qsize(), 3);

  const Blob first = queue.get(true, 60.0);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(queue.qsize(), 2);
  queue.put_nowait(make_blob(1, 0, 1));
  EXPECT_EQ(queue.qsize(), 3);
  putter.join(60.0);
  EXPECT_EQ(putter.exitcode(), 0);
  for (int expected : {1, 2}) EXPECT_EQ(queue.get(true, 60.0).seq, expected);
  EXPECT_EQ(queue.get(true, 60.0).writer, 1);
  EXPECT_EQ(queue.qsize(), 0);
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
  EXPECT_THROW(queue.qsize(), interprocess::QsizeUnsupported);
}

// Hundreds of MB wait in an unbounded queue that nobody reads: every put returns, and a
// reader started afterwards gets them all in order.
TEST(Process, UnboundedPutNeverWaitsAndLosesNothing) {
  Queue<Blob> queue(0);
  constexpr int kFrames = 120;
  constexpr int kBytes = 1280 * 720 * 3;
  for (int i = 0; i < kFrames; ++i) queue.put(make_blob(0, i, kBytes));
  Queue<Blob> unused(0);
  PutterWorker nothing;  // a second process holding the queue must not disturb it
  nothing.queue = unused;
  nothing.start();
  for (int i = 0; i < kFrames; ++i) {
    const Blob blob = queue.get(true, 60.0);
    ASSERT_EQ(blob.seq, i);
    ASSERT_TRUE(blob_is_whole(blob));
  }
  nothing.join(60.0);
}

// A worker whose channels nobody reads ends at once after cancel_join_thread; without it,
// it stays until its buffered items have been read.
TEST(Process, CancelJoinThreadLetsAWorkerEndWithABacklog) {
  for (const bool release : {true, false}) {
    Queue<Blob> queue(0);
    PutterWorker putter;
    putter.queue = queue;
    putter.count = 40;
    putter.size = 60000;  // whole datagrams: the socket holds a few, the rest stay buffered
    putter.release = release;
    putter.done = Event::create();
    putter.start();
    ASSERT_TRUE(putter.done.wait(60.0));
    if (release) {
      putter.join(60.0);
      EXPECT_FALSE(putter.is_alive()) << "the worker waited for its backlog";
      EXPECT_EQ(putter.exitcode(), 0);
    } else {
      putter.join(0.2);
      EXPECT_TRUE(putter.is_alive()) << "the worker dropped its backlog";
      for (int i = 0; i < putter.count; ++i) ASSERT_EQ(queue.get(true, 60.0).seq, i);
      putter.join(60.0);
      EXPECT_EQ(putter.exitcode(), 0);
    }
  }
}

// Workers killed at random instants inside puts, gets and counter updates leave no lock
// and no half message: this process's puts, gets and depths go on, and every message it
// reads is whole.
TEST(Process, KillAtAnyInstantLeavesNothingHeld) {
  setenv("KESTROVIA_STANDIN_SYSTEM", "Windows", 1);
  Queue<Blob> bounded(8);
  Queue<Blob> unbounded(0);
  SharedCounter counter(0);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  std::int64_t whole = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<HammerWorker>> hammers;
    for (int i = 0; i < 3; ++i) {
      auto hammer = std::make_unique<HammerWorker>();
      hammer->id = round * 10 + i;
      hammer->bounded = bounded;
      hammer->unbounded = unbounded;
      hammer->counter = counter;
      hammer->working = Event::create();
      hammer->start();
      hammers.push_back(std::move(hammer));
    }
    // Kills land inside the work, however long a worker takes to start.
    for (auto& hammer : hammers) ASSERT_TRUE(hammer->working.wait(60.0));
    for (auto& hammer : hammers) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      hammer->kill();
      hammer->join();
      EXPECT_EQ(hammer->exitcode(), -SIGKILL);
    }
    for (Queue<Blob>* queue : {&bounded, &unbounded}) {
      for (;;) {
        try {
          const Blob blob = queue->get(true, 0.05);
          ASSERT_TRUE(blob_is_whole(blob)) << "writer " << blob.writer << " seq " << blob.seq;
          ++whole;
        } catch (const Empty&) {
          break;
        }
      }
      EXPECT_GE(queue->qsize(), 0);
    }
    counter.add(1);
    EXPECT_TRUE(counter.decrement_if_positive());
  }
  EXPECT_GT(whole, 0);
  // The bounded queue still takes and gives items in this process.
  bounded.put(make_blob(99, 1, 10), true, 60.0);
  EXPECT_EQ(bounded.get(true, 60.0).writer, 99);
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = interprocess::run_worker_if_requested(argc, argv, testworkers::table())) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
