// The Windows capture interface of OpenCV (DirectShow, Media Foundation, the default back
// end) on this host.
//
// open_video_capture(index, api) opens the camera at `index` of the configured cameras
// (KESTROVIA_STANDIN_CAMERAS, see standin/avfoundation/device_discovery.h): a "v4l2:<n>"
// source through OpenCV's V4L2 back end, a "file:<path>" video looped and paced at its own
// frame rate, a "pattern:<w>x<h>@<fps>" pattern paced at its rate. Every Windows back-end
// identifier opens the same cameras; only a V4L2 camera honours capture properties. Tests
// replace the opener with ScopedVideoCaptureOpener.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

namespace standin {

// The operations of cv::VideoCapture that the capture stage uses.
class VideoCapture {
 public:
  virtual ~VideoCapture() = default;
  virtual bool isOpened() const = 0;
  // Blocking read of the next frame.
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual void release() = 0;
};

using VideoCaptureRef = std::unique_ptr<VideoCapture>;

// api: a cv::CAP_* back end, or none for a capture opened without naming one. Never null:
// a camera that cannot be opened gives a capture that is not opened.
VideoCaptureRef open_video_capture(int index, std::optional<int> api);

class ScopedVideoCaptureOpener {
 public:
  using Opener = std::function<VideoCaptureRef(int index, std::optional<int> api)>;
  explicit ScopedVideoCaptureOpener(Opener opener);
  ~ScopedVideoCaptureOpener();
  ScopedVideoCaptureOpener(const ScopedVideoCaptureOpener&) = delete;
  ScopedVideoCaptureOpener& operator=(const ScopedVideoCaptureOpener&) = delete;

 private:
  Opener previous_;
};

}  // namespace standin
