// A scriptable capture device for tests: its property table is set directly, named calls
// can be made to fail, every platform call is logged with its argument, and sample buffers
// are delivered into a running session on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "standin/avfoundation/capture_device.h"

namespace standin {

class FakeCaptureDevice : public AVCaptureDevice {
 public:
  // A device with one 1280x720 format (1-30 fps), continuous automatic exposure and white
  // balance, and the given identity.
  FakeCaptureDevice(std::string name, std::string unique_id);
  explicit FakeCaptureDevice(DeviceProperties initial);

  // Calls so far: the selector, and for setters a blank and the argument ("setActiveFormat:
  // 1280x720", "setActiveVideoMinFrameDuration: 1/15"); "startStream" and "stopStream" for
  // the session side.
  std::vector<std::string> calls() const;
  void clear_calls();
  // Granted locks minus unlocks.
  int lock_balance() const;

  // The next call of selector (or every call when `always`) fails with PlatformError(message).
  void fail_on(const std::string& selector, const std::string& message, bool always = false);
  // Making an input for this device fails with this error.
  std::optional<NSError> input_failure;

  // While a session streams from this device: hands buffer to it and waits until the
  // delegates have had it. False when no session streams.
  bool deliver(const CMSampleBufferRef& buffer);
  // The same without waiting, as a camera delivers.
  bool deliver_nowait(const CMSampleBufferRef& buffer);
  // The stream ends as if the camera went away.
  void end_stream();
  bool streaming() const;

  std::optional<NSError> input_error() override;

 protected:
  void will_call(std::string_view selector, const std::string& argument) override;
  void begin_delivery(const StreamSink& sink) override;
  void end_delivery() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  struct Failure {
    std::string message;
    bool always;
  };
  std::map<std::string, Failure> failures_;
  int locks_ = 0;
  int unlocks_ = 0;
  std::optional<StreamSink> sink_;
};

// A sample buffer of bgr (8-bit, 3 channels) as BGRA with extra_row_bytes of padding after
// every row, and the given attachments.
CMSampleBufferRef make_sample_buffer(const cv::Mat& bgr, std::size_t extra_row_bytes = 0,
                                     std::vector<std::pair<std::string, PropertyValue>> attachments = {});

}  // namespace standin
