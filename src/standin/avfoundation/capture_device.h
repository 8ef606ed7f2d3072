// AVFoundation capture-device stand-in: formats with frame-rate ranges, exposure and
// white-balance modes and gains, focus, torch, identity, and the configuration lock.
//
// The device keeps its state in a public property table (`properties`) that sources and test
// fakes fill in. Every platform call first passes through `will_call(selector)`: a selector
// listed in `properties.unavailable` fails as an unrecognised selector would, and a test fake
// overrides the hook to log calls and inject failures. Changes of the configuration fail
// unless the device is locked for configuration, as on the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "standin/avfoundation/core_media.h"
#include "standin/avfoundation/core_video.h"

namespace standin {

// A failure raised by a platform call (an exception of the Objective-C runtime).
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error object returned through an out-parameter.
struct NSError {
  long code = 0;
  std::string localizedDescription;
  // Why it failed in words for the user; empty when the error does not say.
  std::string localizedFailureReason{};
};

inline const std::string AVMediaTypeVideo = "vide";
inline const std::string AVMediaTypeAudio = "soun";

enum AVCaptureExposureMode : int {
  AVCaptureExposureModeLocked = 0,
  AVCaptureExposureModeAutoExpose = 1,
  AVCaptureExposureModeContinuousAutoExposure = 2,
  AVCaptureExposureModeCustom = 3,
};

enum AVCaptureWhiteBalanceMode : int {
  AVCaptureWhiteBalanceModeLocked = 0,
  AVCaptureWhiteBalanceModeAutoWhiteBalance = 1,
  AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance = 2,
};

enum AVCaptureFocusMode : int {
  AVCaptureFocusModeLocked = 0,
  AVCaptureFocusModeAutoFocus = 1,
  AVCaptureFocusModeContinuousAutoFocus = 2,
};

enum AVCaptureTorchMode : int { AVCaptureTorchModeOff = 0, AVCaptureTorchModeOn = 1, AVCaptureTorchModeAuto = 2 };

enum AVCaptureDevicePosition : int {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

// Transport types are four-character codes.
constexpr std::int32_t kTransportTypeUSB = static_cast<std::int32_t>(FourCC('u', 's', 'b', ' '));
constexpr std::int32_t kTransportTypeBuiltIn = static_cast<std::int32_t>(FourCC('b', 'l', 't', 'n'));
constexpr std::int32_t kTransportTypeVirtual = static_cast<std::int32_t>(FourCC('v', 'i', 'r', 't'));

inline const std::string AVCaptureDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";

// The text of a named device-type constant when the running system defines it. This host
// defines AVCaptureDeviceTypeExternal and AVCaptureDeviceTypeExternalUnknown.
std::optional<std::string> lookup_device_type_constant(std::string_view constant_name);

struct AVFrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  CMTime minFrameDuration;  // belongs to maxFrameRate
  CMTime maxFrameDuration;  // belongs to minFrameRate

  // A range from min_rate to max_rate frames a second with durations of 1/rate: 1/30 for
  // 30, 1000/29970 for 29.97.
  static AVFrameRateRange make(double min_rate, double max_rate);
};

struct AVCaptureDeviceFormat {
  CMFormatDescription formatDescription;
  std::vector<AVFrameRateRange> videoSupportedFrameRateRanges;
  float minISO = 0;
  float maxISO = 0;
  CMTime minExposureDuration;
  CMTime maxExposureDuration;
};
using AVCaptureDeviceFormatRef = std::shared_ptr<const AVCaptureDeviceFormat>;

// A BGRA video format of the given size with the given frame-rate ranges.
AVCaptureDeviceFormatRef make_video_format(int width, int height, std::vector<AVFrameRateRange> ranges);

struct AVCaptureWhiteBalanceGains {
  float redGain = 1;
  float greenGain = 1;
  float blueGain = 1;
};

struct AVCaptureWhiteBalanceTemperatureAndTintValues {
  float temperature = 0;
  float tint = 0;
};

// Everything a device reports, as its source or a test sets it.
struct DeviceProperties {
  std::string localizedName;
  std::string uniqueID;
  std::string modelID;
  std::optional<std::string> deviceType;  // nullopt: the device gives no value
  std::int32_t transportType = 0;
  AVCaptureDevicePosition position = AVCaptureDevicePositionUnspecified;

  std::vector<AVCaptureDeviceFormatRef> formats;
  AVCaptureDeviceFormatRef activeFormat;
  CMTime activeVideoMinFrameDuration;
  CMTime activeVideoMaxFrameDuration;

  std::set<AVCaptureExposureMode> exposureModes;
  AVCaptureExposureMode exposureMode = AVCaptureExposureModeContinuousAutoExposure;
  CMTime exposureDuration;
  float ISO = 0;
  float exposureTargetBias = 0;
  float exposureTargetOffset = 0;

  std::set<AVCaptureWhiteBalanceMode> whiteBalanceModes;
  AVCaptureWhiteBalanceMode whiteBalanceMode = AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance;
  std::optional<AVCaptureWhiteBalanceGains> deviceWhiteBalanceGains;  // nullopt: no value
  float maxWhiteBalanceGain = 4;

  AVCaptureFocusMode focusMode = AVCaptureFocusModeLocked;
  float lensPosition = 0;
  bool hasTorch = false;
  AVCaptureTorchMode torchMode = AVCaptureTorchModeOff;
  int activeColorSpace = 0;
  bool inUseByAnotherApplication = false;
  // Set: lockForConfiguration refuses with this error (the device is held elsewhere).
  std::optional<NSError> lockRefusal;

  // Selectors this device does not offer; calling one fails with PlatformError.
  std::set<std::string> unavailable;
};

// What a running session gives a device to deliver into.
struct StreamSink {
  std::function<void(const CMSampleBufferRef&)> deliver;
  // Waits until everything delivered so far has been handed to the outputs' delegates.
  std::function<void()> drain;
  // The stream ended without being asked to (the device went away).
  std::function<void()> ended;
  // The session the sink belongs to.
  const void* owner = nullptr;
};

class AVCaptureDevice {
 public:
  AVCaptureDevice() = default;
  explicit AVCaptureDevice(DeviceProperties initial);
  virtual ~AVCaptureDevice();
  AVCaptureDevice(const AVCaptureDevice&) = delete;
  AVCaptureDevice& operator=(const AVCaptureDevice&) = delete;

  // Identity.
  std::string localizedName();
  std::string uniqueID();
  std::string modelID();
  std::optional<std::string> deviceType();
  std::int32_t transportType();
  AVCaptureDevicePosition position();
  bool respondsToSelector(std::string_view selector) const;

  // Formats and frame durations.
  std::vector<AVCaptureDeviceFormatRef> formats();
  AVCaptureDeviceFormatRef activeFormat();
  void setActiveFormat(const AVCaptureDeviceFormatRef& format);
  CMTime activeVideoMinFrameDuration();
  CMTime activeVideoMaxFrameDuration();
  void setActiveVideoMinFrameDuration(CMTime duration);
  void setActiveVideoMaxFrameDuration(CMTime duration);

  // Configuration lock. `error`, when given, receives the reason of a refusal.
  bool lockForConfiguration(NSError* error = nullptr);
  void unlockForConfiguration();

  // Exposure.
  bool isExposureModeSupported(AVCaptureExposureMode mode);
  AVCaptureExposureMode exposureMode();
  void setExposureMode(AVCaptureExposureMode mode);
  void setExposureModeCustomWithDuration(CMTime duration, float iso, std::function<void(CMTime)> completion);
  CMTime exposureDuration();
  float ISO();
  float exposureTargetBias();
  float exposureTargetOffset();

  // White balance.
  bool isWhiteBalanceModeSupported(AVCaptureWhiteBalanceMode mode);
  AVCaptureWhiteBalanceMode whiteBalanceMode();
  void setWhiteBalanceMode(AVCaptureWhiteBalanceMode mode);
  std::optional<AVCaptureWhiteBalanceGains> deviceWhiteBalanceGains();
  AVCaptureWhiteBalanceGains deviceWhiteBalanceGainsForTemperatureAndTintValues(
      AVCaptureWhiteBalanceTemperatureAndTintValues values);
  void setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(AVCaptureWhiteBalanceGains gains,
                                                            std::function<void(CMTime)> completion);

  // Focus, torch, colour space, contention.
  AVCaptureFocusMode focusMode();
  float lensPosition();
  bool hasTorch();
  AVCaptureTorchMode torchMode();
  int activeColorSpace();
  bool isInUseByAnotherApplication();

  // The property table. Sources and tests set it; platform calls read and change it.
  DeviceProperties properties;

  // Session side. An input for this device can be made unless this gives an error.
  virtual std::optional<NSError> input_error();
  // Starts delivering frames into sink until stop_stream; replaces an earlier sink.
  void start_stream(StreamSink sink);
  // Stops the stream when it still delivers into the sink of `owner`.
  void stop_stream(const void* owner);

 protected:
  // Every platform call passes through here first, with its argument's text for a setter.
  // Fails for unavailable selectors.
  virtual void will_call(std::string_view selector, const std::string& argument = {});
  // Source side of start_stream / stop_stream; the default delivers nothing.
  virtual void begin_delivery(const StreamSink& sink);
  virtual void end_delivery();
  bool is_locked() const { return lock_depth_ > 0; }

 private:
  void require_lock(std::string_view selector) const;
  void check_frame_duration(std::string_view selector, CMTime duration) const;

  int lock_depth_ = 0;
  std::mutex stream_mutex_;
  bool streaming_ = false;
  StreamSink sink_;
};

using AVCaptureDeviceRef = std::shared_ptr<AVCaptureDevice>;

}  // namespace standin
