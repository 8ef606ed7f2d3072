/*
 * Opens a configured camera as one of three capture kinds, chosen by the prefix of its source
 * text. open_video_capture() first asks the opener a test may have installed, and otherwise goes
 * to the configured list, where api plays no part. Video files and patterns have no camera to slow
 * the reader down, so their read() sleeps until the next frame is due.
 */
#include "standin/opencv_capture/video_capture.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/videoio.hpp>

#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/source_devices.h"

namespace standin {
namespace {

// A real OpenCV capture: V4L2 cameras (the camera paces reads) and video files.
class OpenCvCapture : public VideoCapture {
 public:
  // loop_and_pace: a video file, read in a loop at its own frame rate like a camera.
  OpenCvCapture(cv::VideoCapture capture, bool loop_and_pace) : capture_(std::move(capture)), paced_(loop_and_pace) {
    if (paced_) {
      const double fps = capture_.get(cv::CAP_PROP_FPS);
      // A rate of 25 gives 0.04 s between frames; a rate of 0, or of 1000 and above, falls back to
      // 1/30 s.
      interval_ = std::chrono::duration<double>(fps > 0 && fps < 1000 ? 1.0 / fps : 1.0 / 30.0);
      next_ = std::chrono::steady_clock::now();
    }
  }
  bool isOpened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override {
    if (!paced_) return capture_.read(frame);
    std::this_thread::sleep_until(next_);
    // The next due time counts from the last one, so decoding time does not slow playback. The
    // lower bound limits catching up: after a 2 s stall at 25 fps the schedule resumes 100 ms in
    // the past, which lets about three frames through without a wait.
    next_ = std::max(next_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_),
                     std::chrono::steady_clock::now() - std::chrono::milliseconds(100));
    if (capture_.read(frame)) return true;
    // A failed read is taken as the end of the file: rewind to frame 0 and try once more. A second
    // failure goes to the caller.
    capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
    return capture_.read(frame);
  }
  bool set(int property, double value) override { return !paced_ && capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  void release() override { capture_.release(); }

 private:
  mutable cv::VideoCapture capture_;
  bool paced_;
  std::chrono::duration<double> interval_{0};
  std::chrono::steady_clock::time_point next_;
};

class PatternCapture : public VideoCapture {
 public:
  PatternCapture(int width, int height, double fps)
      : width_(width), height_(height), fps_(fps), next_(std::chrono::steady_clock::now()) {}
  bool isOpened() const override { return open_; }
  bool read(cv::Mat& frame) override {
    if (!open_) return false;
    std::this_thread::sleep_until(next_);
    // Adds to the due time and not to the current time, so the time spent making a frame does not
    // lower the rate; 20 fps keeps 50 ms steps.
    next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps_));
    frame = make_pattern_frame(width_, height_, frame_number_++);
    return true;
  }
  bool set(int, double) override { return false; }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FRAME_WIDTH) return width_;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return height_;
    if (property == cv::CAP_PROP_FPS) return fps_;
    return 0.0;
  }
  void release() override { open_ = false; }

 private:
  int width_;
  int height_;
  double fps_;
  bool open_ = true;
  long long frame_number_ = 0;
  std::chrono::steady_clock::time_point next_;
};

// Stands in for a camera that cannot be opened, so that callers get an object to ask and not a
// null pointer.
class ClosedCapture : public VideoCapture {
 public:
  bool isOpened() const override { return false; }
  bool read(cv::Mat&) override { return false; }
  bool set(int, double) override { return false; }
  double get(int) const override { return 0.0; }
  void release() override {}
};

VideoCaptureRef open_configured(int index) {
  const std::vector<CameraSourceEntry> sources = configured_camera_sources();
  if (index < 0 || static_cast<std::size_t>(index) >= sources.size()) return std::make_unique<ClosedCapture>();
  const std::string& source = sources[static_cast<std::size_t>(index)].source;
  // Position 0 makes rfind a prefix test, and substr(5) drops the prefix: "v4l2:2" opens device 2.
  if (source.rfind("v4l2:", 0) == 0) {
    return std::make_unique<OpenCvCapture>(cv::VideoCapture(std::stoi(source.substr(5)), cv::CAP_V4L2), false);
  }
  if (source.rfind("file:", 0) == 0) {
    return std::make_unique<OpenCvCapture>(cv::VideoCapture(source.substr(5)), true);
  }
  if (source.rfind("pattern:", 0) == 0) {
    const PatternSize size = pattern_size(source);
    return std::make_unique<PatternCapture>(size.width, size.height, size.fps);
  }
  return std::make_unique<ClosedCapture>();
}

// Guards current_opener, which any thread may read while a scope begins or ends.
std::mutex opener_mutex;
ScopedVideoCaptureOpener::Opener current_opener;

}  // namespace

VideoCaptureRef open_video_capture(int index, std::optional<int> api) {
  ScopedVideoCaptureOpener::Opener opener;
  {
    // Copied under the lock but called after it is released, so an opener may itself open a
    // capture or begin a scope without a deadlock.
    std::lock_guard lock(opener_mutex);
    opener = current_opener;
  }
  if (opener) return opener(index, api);
  return open_configured(index);
}

ScopedVideoCaptureOpener::ScopedVideoCaptureOpener(Opener opener) {
  std::lock_guard lock(opener_mutex);
  // Keeping the earlier opener lets scopes nest; they must end in reverse order for the right one
  // to come back.
  previous_ = std::exchange(current_opener, std::move(opener));
}

ScopedVideoCaptureOpener::~ScopedVideoCaptureOpener() {
  std::lock_guard lock(opener_mutex);
  current_opener = std::move(previous_);
}

}  // namespace standin
