#include "main/pending_frames.h"

#include <utility>

namespace kestrovia::app {

void PendingFrames::hand_over(const cv::Mat& frame) {
  std::lock_guard lock(mutex_);
  // A parked frame is older than this one: this one must not overtake it.
  if (parked_ || travelling_ >= capacity_) {
    parked_ = frame;
    return;
  }
  ++travelling_;
  send_(frame);
}

void PendingFrames::shown() {
  std::lock_guard lock(mutex_);
  if (travelling_ > 0) --travelling_;
  if (travelling_ > 0 || !parked_) return;
  const cv::Mat next = std::move(*parked_);
  parked_.reset();
  ++travelling_;
  send_(next);
}

void PendingFrames::send_parked() {
  std::lock_guard lock(mutex_);
  if (!parked_) return;
  const cv::Mat next = std::move(*parked_);
  parked_.reset();
  ++travelling_;
  send_(next);
}

}  // namespace kestrovia::app
