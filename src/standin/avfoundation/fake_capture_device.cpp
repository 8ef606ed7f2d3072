/*
 * Logs platform calls made on a scripted camera and hands test frames to the session streaming
 * from it. will_call records each selector, applies a scripted failure, counts locks and then
 * passes the call to the base class. begin_delivery stores the session's sink, which the deliver
 * methods and end_stream use until end_delivery clears it. The log, failures, lock counts and sink
 * share mutex_, which is released before the sink or the base class is called.
 */
#include "standin/avfoundation/fake_capture_device.h"

#include <stdexcept>

namespace standin {

FakeCaptureDevice::FakeCaptureDevice(std::string name, std::string unique_id) {
  properties.localizedName = std::move(name);
  properties.uniqueID = std::move(unique_id);
  properties.modelID = "FakeCamera1,1";
  properties.deviceType = AVCaptureDeviceTypeBuiltInWideAngleCamera;
  properties.transportType = kTransportTypeBuiltIn;
  auto format = make_video_format(1280, 720, {AVFrameRateRange::make(1, 30)});
  properties.formats = {format};
  properties.activeFormat = format;
  // Equal minimum and maximum durations fix the starting rate at 30 fps, the top of the format's
  // range.
  properties.activeVideoMinFrameDuration = CMTimeMake(1, 30);
  properties.activeVideoMaxFrameDuration = CMTimeMake(1, 30);
  properties.exposureModes = {AVCaptureExposureModeContinuousAutoExposure};
  properties.whiteBalanceModes = {AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance};
  properties.exposureDuration = CMTimeMake(1, 30);
  properties.ISO = 100;
  properties.deviceWhiteBalanceGains = AVCaptureWhiteBalanceGains{1.5f, 1.0f, 2.25f};
}

// Takes the table exactly as given, with none of the defaults of the other constructor.
FakeCaptureDevice::FakeCaptureDevice(DeviceProperties initial) : AVCaptureDevice(std::move(initial)) {}

std::vector<std::string> FakeCaptureDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCaptureDevice::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int FakeCaptureDevice::lock_balance() const {
  std::lock_guard lock(mutex_);
  return locks_ - unlocks_;
}

void FakeCaptureDevice::fail_on(const std::string& selector, const std::string& message, bool always) {
  std::lock_guard lock(mutex_);
  // Replaces a failure scripted earlier for the same selector.
  failures_[selector] = Failure{message, always};
}

void FakeCaptureDevice::will_call(std::string_view selector, const std::string& argument) {
  const std::string name(selector);
  {
    std::lock_guard lock(mutex_);
    // Logged before the failure lookup, so a call that is made to fail still shows in calls().
    calls_.push_back(argument.empty() ? name : name + " " + argument);
    auto it = failures_.find(name);
    if (it != failures_.end()) {
      // Copied first, because the erase below destroys the Failure that holds the message.
      const std::string message = it->second.message;
      if (!it->second.always) failures_.erase(it);
      throw PlatformError(message);
    }
    // Counts only locks that are granted: a scripted failure has already thrown, and a refusal or
    // an unavailable selector is left out.
    if (name == "lockForConfiguration:" && !properties.lockRefusal && !properties.unavailable.count(name)) ++locks_;
    if (name == "unlockForConfiguration" && !properties.unavailable.count(name)) ++unlocks_;
  }
  AVCaptureDevice::will_call(selector, argument);
}

std::optional<NSError> FakeCaptureDevice::input_error() { return input_failure; }

void FakeCaptureDevice::begin_delivery(const StreamSink& sink) {
  std::lock_guard lock(mutex_);
  calls_.push_back("startStream");
  sink_ = sink;
}

void FakeCaptureDevice::end_delivery() {
  std::lock_guard lock(mutex_);
  calls_.push_back("stopStream");
  sink_.reset();
}

bool FakeCaptureDevice::deliver(const CMSampleBufferRef& buffer) {
  std::optional<StreamSink> sink;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy so that mutex_ is free during delivery; a delegate that calls back into this
    // device would otherwise block on it.
    sink = sink_;
  }
  if (!sink) return false;
  sink->deliver(buffer);
  sink->drain();
  return true;
}

bool FakeCaptureDevice::deliver_nowait(const CMSampleBufferRef& buffer) {
  std::optional<StreamSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink) return false;
  sink->deliver(buffer);
  return true;
}

void FakeCaptureDevice::end_stream() {
  std::optional<StreamSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  // sink_ is not cleared here, so streaming() stays true until end_delivery runs.
  if (sink && sink->ended) sink->ended();
}

bool FakeCaptureDevice::streaming() const {
  std::lock_guard lock(mutex_);
  return sink_.has_value();
}

CMSampleBufferRef make_sample_buffer(const cv::Mat& bgr, std::size_t extra_row_bytes,
                                     std::vector<std::pair<std::string, PropertyValue>> attachments) {
  // The copy loop reads three bytes per pixel, so other image types are refused.
  if (bgr.type() != CV_8UC3) throw std::invalid_argument("make_sample_buffer: needs an 8-bit 3-channel image");
  // An image 4 pixels wide with 8 extra bytes gets rows of 4 * 4 + 8 = 24 bytes, of which bytes 16
  // to 23 are padding.
  auto pixels = std::make_shared<CVPixelBuffer>(bgr.cols, bgr.rows, static_cast<std::size_t>(bgr.cols) * 4 + extra_row_bytes,
                                                kCVPixelFormatType_32BGRA);
  for (int r = 0; r < bgr.rows; ++r) {
    const auto* src = bgr.ptr<std::uint8_t>(r);
    auto* dst = pixels->data() + r * pixels->bytes_per_row();
    for (int c = 0; c < bgr.cols; ++c) {
      dst[4 * c] = src[3 * c];
      dst[4 * c + 1] = src[3 * c + 1];
      dst[4 * c + 2] = src[3 * c + 2];
      dst[4 * c + 3] = 255;
    }
    // Padding bytes carry a marker so that a conversion reading them shows.
    for (std::size_t k = static_cast<std::size_t>(bgr.cols) * 4; k < pixels->bytes_per_row(); ++k) dst[k] = 0xEE;
  }
  auto buffer = std::make_shared<CMSampleBuffer>();
  buffer->image_buffer = pixels;
  buffer->attachments = std::move(attachments);
  return buffer;
}

}  // namespace standin
