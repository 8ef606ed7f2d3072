// Preview frames on their way from the session thread to the GUI thread. At most `capacity`
// travel at once (each one sent on by `send`, a queued call holding its own frame); while they
// are all under way, later frames wait in one parked slot where the newest replaces the one
// before, and the parked frame is sent once the travelling ones have been shown. So a stalled
// GUI thread holds at most capacity + 1 frames, and the frames it shows keep the order they
// were handed over in.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include <opencv2/core/mat.hpp>

namespace kestrovia::app {

class PendingFrames {
 public:
  using Send = std::function<void(const cv::Mat&)>;
  PendingFrames(std::size_t capacity, Send send) : capacity_(capacity), send_(std::move(send)) {}

  // Any thread: sends the frame on now, or parks it.
  void hand_over(const cv::Mat& frame);
  // The receiving thread, after a travelling frame has been shown: sends the parked frame
  // once no other frame is under way.
  void shown();
  // At the end of the stream: sends the parked frame now, even above the cap, so that
  // whatever the sender sends next comes after every frame.
  void send_parked();

 private:
  const std::size_t capacity_;
  const Send send_;
  // Held while a frame is sent, so that sends happen in the order of the frames.
  std::mutex mutex_;
  std::size_t travelling_ = 0;
  std::optional<cv::Mat> parked_;
};

}  // namespace kestrovia::app
