// The preview-frame cap: frames handed over from one thread and shown on another keep their
// order, and at most capacity + 1 of them wait at any time.
#include "main/pending_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrovia::app {
namespace {

cv::Mat numbered(int n) { return cv::Mat(1, 1, CV_32SC1, cv::Scalar(n)); }
int number(const cv::Mat& frame) { return frame.at<int>(0, 0); }

// The queued calls as the event loop holds them.
struct CallQueue {
  std::mutex mutex;
  std::deque<cv::Mat> calls;
  std::size_t most_waiting = 0;
  void push(const cv::Mat& frame) {
    std::lock_guard lock(mutex);
    calls.push_back(frame);
    most_waiting = std::max(most_waiting, calls.size());
  }
  std::optional<int> pop() {
    std::lock_guard lock(mutex);
    if (calls.empty()) return std::nullopt;
    const int n = number(calls.front());
    calls.pop_front();
    return n;
  }
};

TEST(PendingFrames, ParkedFrameFollowsTheTravellingOnesAndTheNewestWins) {
  CallQueue queue;
  PendingFrames frames(2, [&](const cv::Mat& frame) { queue.push(frame); });
  for (int n : {1, 2, 3, 4}) frames.hand_over(numbered(n));
  EXPECT_EQ(queue.calls.size(), 2u);
  EXPECT_EQ(queue.pop(), 1);
  frames.shown();
  // Room again, but frame 4 is parked: the newer frame 5 must not overtake it, it replaces it.
  frames.hand_over(numbered(5));
  EXPECT_EQ(queue.calls.size(), 1u);
  EXPECT_EQ(queue.pop(), 2);
  frames.shown();
  EXPECT_EQ(queue.pop(), 5);
  frames.shown();
  EXPECT_EQ(queue.pop(), std::nullopt);
  frames.hand_over(numbered(6));
  EXPECT_EQ(queue.pop(), 6);
}

TEST(PendingFrames, EndOfStreamSendsTheParkedFrameAhead) {
  CallQueue queue;
  PendingFrames frames(1, [&](const cv::Mat& frame) { queue.push(frame); });
  frames.hand_over(numbered(1));
  frames.hand_over(numbered(2));
  frames.send_parked();
  queue.push(numbered(99));  // what the sender sends after the stream, the end notice
  EXPECT_EQ(queue.pop(), 1);
  frames.shown();
  EXPECT_EQ(queue.pop(), 2);
  frames.shown();
  EXPECT_EQ(queue.pop(), 99);
  frames.send_parked();  // nothing parked: nothing sent
  frames.hand_over(numbered(3));
  EXPECT_EQ(queue.pop(), 3);
}

// A producer thread against a consumer that shows frames from the call queue.
TEST(PendingFrames, OrderAndBoundUnderConcurrency) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kCount = 20000;
  CallQueue queue;
  PendingFrames frames(kCapacity, [&](const cv::Mat& frame) { queue.push(frame); });
  std::atomic<bool> producer_finished{false};
  std::thread producer([&] {
    for (int i = 1; i <= kCount; ++i) frames.hand_over(numbered(i));
    producer_finished = true;
  });
  std::vector<int> shown;
  while (true) {
    const bool finished = producer_finished;
    const std::optional<int> n = queue.pop();
    if (!n) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    shown.push_back(*n);
    frames.shown();
  }
  producer.join();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), kCount);
  for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_LT(shown[i - 1], shown[i]) << i;
  EXPECT_LE(queue.most_waiting, kCapacity);
}

}  // namespace
}  // namespace kestrovia::app
