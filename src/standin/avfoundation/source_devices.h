// Capture devices of this host: a V4L2 camera through OpenCV, a looping video file paced at
// its frame rate, and a synthetic moving pattern. Each delivers BGRA sample buffers on a
// thread of its own while a session streams from it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "standin/avfoundation/capture_device.h"
#include "standin/coremediaio/published_camera.h"

namespace standin {

class PacedSourceDevice : public AVCaptureDevice {
 public:
  ~PacedSourceDevice() override;

 protected:
  explicit PacedSourceDevice(DeviceProperties initial) : AVCaptureDevice(std::move(initial)) {}
  // open_source runs when the stream starts, on the caller's thread; read_frame gives one BGR
  // frame per call on the delivery thread (false ends the stream); close_source runs last on
  // the delivery thread. Subclasses call end_delivery in their destructors.
  virtual bool open_source() = 0;
  virtual bool read_frame(cv::Mat& bgr) = 0;
  virtual void close_source() = 0;
  // Seconds between frames, read when the stream starts.
  virtual double frame_interval() = 0;

  void begin_delivery(const StreamSink& sink) override;
  void end_delivery() override;
  // True once the stream is being ended; a read_frame that waits checks it.
  bool stop_requested();

 private:
  void deliver_loop(StreamSink sink);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  double interval_ = 0;
};

// file:<path>: plays the video in a loop at its own frame rate.
class FileSourceDevice : public PacedSourceDevice {
 public:
  // Reads the video's size and rate; a file that is missing, cannot be read or is not a video
  // still makes a device, whose input then cannot be created, the error saying which.
  FileSourceDevice(DeviceProperties identity, std::string path);
  ~FileSourceDevice() override;
  std::optional<NSError> input_error() override;

 protected:
  bool open_source() override;
  bool read_frame(cv::Mat& bgr) override;
  void close_source() override;
  double frame_interval() override { return 1.0 / fps_; }

 private:
  std::string path_;
  double fps_ = 30;
  // Why the file gives no video, in the user's words; empty when it plays.
  std::string problem_;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// pattern:<w>x<h>@<fps>: a moving colour pattern with the frame number in it.
class PatternSourceDevice : public PacedSourceDevice {
 public:
  PatternSourceDevice(DeviceProperties identity, int width, int height, double fps);
  ~PatternSourceDevice() override;

 protected:
  bool open_source() override;
  bool read_frame(cv::Mat& bgr) override;
  void close_source() override {}
  double frame_interval() override;

 private:
  int width_;
  int height_;
  double fps_;
  long long frame_number_ = 0;
};

// v4l2:<index>: a Linux camera read through OpenCV's V4L2 back end.
class V4l2SourceDevice : public PacedSourceDevice {
 public:
  V4l2SourceDevice(DeviceProperties identity, int index);
  ~V4l2SourceDevice() override;
  std::optional<NSError> input_error() override;

 protected:
  bool open_source() override;
  bool read_frame(cv::Mat& bgr) override;
  void close_source() override;
  // The camera paces itself; reads block until its next frame.
  double frame_interval() override { return 0.0; }

 private:
  int index_;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// A camera that a camera extension of this host publishes: its newest frames, as the
// extension's stream sends them. The stream ends when the extension goes away.
class PublishedSourceDevice : public PacedSourceDevice {
 public:
  explicit PublishedSourceDevice(const cmio::PublishedCameraInfo& info);
  ~PublishedSourceDevice() override;

 protected:
  bool open_source() override;
  bool read_frame(cv::Mat& bgr) override;
  void close_source() override;
  // The extension paces its stream; reads wait for its next frame.
  double frame_interval() override { return 0.0; }

 private:
  cmio::PublishedCameraInfo info_;
  std::unique_ptr<cmio::PublishedCameraReader> reader_;
  cmio::PublishedFrame frame_;
};

// The frame pattern of PatternSourceDevice, for tests that compare against it.
cv::Mat make_pattern_frame(int width, int height, long long frame_number);

}  // namespace standin
