/*
 * Exercises a bounded queue that keeps its own item counter, and the helpers that read a queue's
 * size or release it. The counter tests put and get from one thread, then from racing threads, and
 * compare qsize() with the true depth. The helper tests pass null, default-constructed, working
 * and throwing queues, and use an environment variable to change what a plain queue reports.
 */
#include "kestrovia/processes/counted_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <system_error>
#include <thread>

#include "kestrovia/processes/queue_helpers.h"

namespace {

using interprocess::Empty;
using interprocess::Full;
using kestrovia::CountedQueue;
using kestrovia::safe_queue_size;

TEST(CountedQueue, BoundAndFailuresLeaveTheCounter) {
  CountedQueue<int> queue(10);
  EXPECT_EQ(queue.qsize(), 0);
  for (int i = 0; i < 10; ++i) queue.put(i);
  EXPECT_EQ(queue.qsize(), 10);
  EXPECT_TRUE(queue.full());
  // Both refusals, one at once and one after 0.05 s, must leave the count alone: an increment kept
  // by a failed put would show as 11 or 12 below.
  EXPECT_THROW(queue.put_nowait(10), Full);
  EXPECT_THROW(queue.put(10, true, 0.05), Full);
  EXPECT_EQ(queue.qsize(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(queue.get_nowait(), i);
  EXPECT_EQ(queue.qsize(), 0);
  EXPECT_THROW(queue.get(true, 0.05), Empty);
  EXPECT_THROW(queue.get_nowait(), Empty);
  EXPECT_EQ(queue.qsize(), 0);
  EXPECT_TRUE(queue.empty());
}

// empty() asks the queue: a counter above 0 with nothing to take still gives true.
TEST(CountedQueue, EmptyNeverReadsTheCounter) {
  CountedQueue<int> queue(0);
  queue.put(1);
  EXPECT_EQ(queue.queue().get(true, 60.0), 1);  // taken past the counter
  EXPECT_EQ(queue.qsize(), 1);
  EXPECT_TRUE(queue.empty());
}

// Gets overtake the increments of their puts all the time here; the counter still ends
// at the true depth, and is never read below 0.
TEST(CountedQueue, CounterConvergesUnderRacingPutsAndGets) {
  for (const std::size_t maxsize : {0u, 3u}) {
    CountedQueue<int> queue(maxsize);
    // Puts total 3 * 6000 = 18000 and gets 17997, as the getter with t == 0 takes three fewer.
    // kLeft must not exceed the bound of 3, or the last put would block and join() would not
    // return.
    constexpr int kThreads = 3, kItems = 6000, kLeft = 3;
    std::atomic<bool> negative{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kItems; ++i) queue.put(i);
      });
      threads.emplace_back([&, t] {
        for (int i = 0; i < kItems - (t == 0 ? kLeft : 0); ++i) {
          queue.get(true, 60.0);
          if (queue.qsize() < 0) negative = true;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(negative);
    EXPECT_EQ(queue.qsize(), kLeft) << "maxsize " << maxsize;
  }
}

// Converts to true, so the helpers reach the calls that throw: the size becomes nullopt and the
// release failure is printed.
struct ThrowingQueue {
  explicit operator bool() const { return true; }
  long long qsize() const { throw std::system_error(EIO, std::generic_category(), "qsize"); }
  void cancel_join_thread() { throw std::runtime_error("channel gone"); }
};

struct RecordingQueue {
  explicit operator bool() const { return true; }
  void cancel_join_thread() { ++released; }
  int released = 0;
};

TEST(QueueHelpers, SafeQueueSizeForEveryKindOfQueue) {
  // Cleared first so that a value inherited from the shell cannot change the plain queue's result,
  // and cleared again at the end for later tests.
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
  interprocess::Queue<int> plain(0);
  plain.put(1);
  CountedQueue<int> counted(0);
  counted.put(1);
  counted.put(2);
  EXPECT_EQ(safe_queue_size(nullptr), std::nullopt);
  EXPECT_EQ(safe_queue_size(interprocess::Queue<int>()), std::nullopt);
  EXPECT_EQ(safe_queue_size(CountedQueue<int>()), std::nullopt);
  EXPECT_EQ(safe_queue_size(plain), std::nullopt) << "the macOS plain queue cannot count";
  EXPECT_EQ(safe_queue_size(counted), 2);
  EXPECT_EQ(safe_queue_size(ThrowingQueue()), std::nullopt);
  setenv("KESTROVIA_STANDIN_SYSTEM", "Windows", 1);
  EXPECT_EQ(safe_queue_size(plain), 1);
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
}

TEST(QueueHelpers, ReleaseQueuesSkipsNoneAndReportsFailures) {
  RecordingQueue first, second;
  ThrowingQueue broken;
  testing::internal::CaptureStdout();
  kestrovia::_release_queues(nullptr, first);
  // The failure in the first argument must not keep the second from being released.
  kestrovia::_release_queues(broken, second, nullptr);
  kestrovia::_release_queues(interprocess::Queue<int>(0), CountedQueue<int>(0), CountedQueue<int>());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_release_queues() - error releasing queue: channel gone\n");
  EXPECT_EQ(first.released, 1);
  EXPECT_EQ(second.released, 1);
}

}  // namespace
