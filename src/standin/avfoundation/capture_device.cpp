/*
 * Simulates a capture device on a property table: getters read it, setters check a request against
 * it and then store it. Getters and setters go through will_call first, so an unavailable selector
 * fails before anything else. Configuration setters then need the lock, then an acceptable value,
 * and write last, so a refused call leaves the table as it was. Callers lock, choose the format,
 * set durations, exposure or white balance, and unlock. Streaming is separate: a mutex guards one
 * current sink, which begin_delivery and end_delivery connect to a source.
 */
#include "standin/avfoundation/capture_device.h"

#include <cmath>

#include "textform/textform.h"

namespace standin {
namespace {

// Whole rates (within 1e-9) become 1/rate; others are scaled by 1000 to keep three decimals, so
// 59.94 becomes 1000/59940. A rate of zero or less has no duration and gives a default CMTime.
CMTime duration_of_rate(double rate) {
  if (rate <= 0) return CMTime{};
  if (std::abs(rate - std::round(rate)) < 1e-9) return CMTimeMake(1, static_cast<std::int32_t>(std::lround(rate)));
  return CMTimeMake(1000, static_cast<std::int32_t>(std::lround(rate * 1000)));
}

}  // namespace

std::optional<std::string> lookup_device_type_constant(std::string_view constant_name) {
  if (constant_name == "AVCaptureDeviceTypeExternal") return std::string("AVCaptureDeviceTypeExternal");
  if (constant_name == "AVCaptureDeviceTypeExternalUnknown") return std::string("AVCaptureDeviceTypeExternalUnknown");
  if (constant_name == "AVCaptureDeviceTypeBuiltInWideAngleCamera") return AVCaptureDeviceTypeBuiltInWideAngleCamera;
  return std::nullopt;
}

AVFrameRateRange AVFrameRateRange::make(double min_rate, double max_rate) {
  // Rate and duration are inverse, so the ends swap: 15 to 30 frames a second gives a shortest
  // duration of 1/30 and a longest of 1/15.
  return AVFrameRateRange{min_rate, max_rate, duration_of_rate(max_rate), duration_of_rate(min_rate)};
}

// setActiveFormat recognises a format by its pointer, so callers must pass back the object listed
// in the device's formats. The order of the ranges matters too: the first one supplies the
// durations a newly activated format starts with.
AVCaptureDeviceFormatRef make_video_format(int width, int height, std::vector<AVFrameRateRange> ranges) {
  auto format = std::make_shared<AVCaptureDeviceFormat>();
  format->formatDescription.dimensions = {width, height};
  format->formatDescription.mediaSubType = kCVPixelFormatType_32BGRA;
  format->formatDescription.text = "<CMVideoFormatDescription: codecType='BGRA' dimensions=" + std::to_string(width) +
                                   " x " + std::to_string(height) + ">";
  format->videoSupportedFrameRateRanges = std::move(ranges);
  format->minExposureDuration = CMTimeMake(1, 10000);
  format->maxExposureDuration = CMTimeMake(1, 2);
  return format;
}

AVCaptureDevice::AVCaptureDevice(DeviceProperties initial) : properties(std::move(initial)) {}

AVCaptureDevice::~AVCaptureDevice() = default;

// The argument text is there for overrides; this version ignores it. An override that does not
// call this one loses the check for unavailable selectors. Selectors are matched as whole strings,
// colons included.
void AVCaptureDevice::will_call(std::string_view selector, const std::string&) {
  if (properties.unavailable.count(std::string(selector)))
    throw PlatformError("-[AVCaptureDevice " + std::string(selector) + "]: unrecognized selector sent to instance");
}

// Skips will_call, so asking about an unavailable selector gives false and does not throw.
bool AVCaptureDevice::respondsToSelector(std::string_view selector) const {
  return !properties.unavailable.count(std::string(selector));
}

void AVCaptureDevice::require_lock(std::string_view selector) const {
  if (!is_locked())
    throw PlatformError("*** -[AVCaptureDevice " + std::string(selector) +
                        "] Cannot change the configuration without a prior call to lockForConfiguration:");
}

// Converts the duration to a rate and accepts it when one range of the active format holds it.
// With a range of 1 to 30, 1/25 s is 25 and passes, while 1/60 s is 60 and fails. Without an
// active format, or for a zero, negative or non-finite duration, control falls through to the
// throw.
void AVCaptureDevice::check_frame_duration(std::string_view selector, CMTime duration) const {
  const auto& format = properties.activeFormat;
  const double seconds = CMTimeGetSeconds(duration);
  if (format && std::isfinite(seconds) && seconds > 0) {
    const double rate = 1.0 / seconds;
    for (const auto& r : format->videoSupportedFrameRateRanges)
      if (rate >= r.minFrameRate - 1e-6 && rate <= r.maxFrameRate + 1e-6) return;
  }
  throw PlatformError("*** -[AVCaptureDevice " + std::string(selector) + "] Unsupported frame duration - use " +
                      "-activeFormat.videoSupportedFrameRateRanges to discover valid ranges");
}

std::string AVCaptureDevice::localizedName() { will_call("localizedName"); return properties.localizedName; }
std::string AVCaptureDevice::uniqueID() { will_call("uniqueID"); return properties.uniqueID; }
std::string AVCaptureDevice::modelID() { will_call("modelID"); return properties.modelID; }
std::optional<std::string> AVCaptureDevice::deviceType() { will_call("deviceType"); return properties.deviceType; }
std::int32_t AVCaptureDevice::transportType() { will_call("transportType"); return properties.transportType; }
AVCaptureDevicePosition AVCaptureDevice::position() { will_call("position"); return properties.position; }

std::vector<AVCaptureDeviceFormatRef> AVCaptureDevice::formats() { will_call("formats"); return properties.formats; }
AVCaptureDeviceFormatRef AVCaptureDevice::activeFormat() {
  will_call("activeFormat");
  if (!properties.activeFormat) throw PlatformError("-[AVCaptureDevice activeFormat]: device has no formats");
  return properties.activeFormat;
}

void AVCaptureDevice::setActiveFormat(const AVCaptureDeviceFormatRef& format) {
  // The argument text is built before any check runs, so a null format must be handled here.
  will_call("setActiveFormat:", format ? std::to_string(format->formatDescription.dimensions.width) + "x" +
                                              std::to_string(format->formatDescription.dimensions.height)
                                        : "nil");
  require_lock("setActiveFormat:");
  bool known = false;
  // Compares pointers, not contents: an equal format built separately is refused.
  for (const auto& f : properties.formats) known = known || f == format;
  if (!known) throw PlatformError("*** -[AVCaptureDevice setActiveFormat:] Unsupported format");
  properties.activeFormat = format;
  // A new format resets the frame durations to its default, the fastest rate it has.
  if (!format->videoSupportedFrameRateRanges.empty()) {
    // Both limits take the shortest duration of the first range listed, which pins the rate: a
    // first range of 15 to 30 sets both to 1/30.
    properties.activeVideoMinFrameDuration = format->videoSupportedFrameRateRanges.front().minFrameDuration;
    properties.activeVideoMaxFrameDuration = format->videoSupportedFrameRateRanges.front().minFrameDuration;
  }
}

CMTime AVCaptureDevice::activeVideoMinFrameDuration() {
  will_call("activeVideoMinFrameDuration");
  return properties.activeVideoMinFrameDuration;
}
CMTime AVCaptureDevice::activeVideoMaxFrameDuration() {
  will_call("activeVideoMaxFrameDuration");
  return properties.activeVideoMaxFrameDuration;
}

// The duration is checked against the format active now, so set the format first; setActiveFormat
// also overwrites earlier durations when the new format has ranges.
void AVCaptureDevice::setActiveVideoMinFrameDuration(CMTime duration) {
  will_call("setActiveVideoMinFrameDuration:", CMTimeDescription(duration));
  require_lock("setActiveVideoMinFrameDuration:");
  check_frame_duration("setActiveVideoMinFrameDuration:", duration);
  properties.activeVideoMinFrameDuration = duration;
}

void AVCaptureDevice::setActiveVideoMaxFrameDuration(CMTime duration) {
  will_call("setActiveVideoMaxFrameDuration:", CMTimeDescription(duration));
  require_lock("setActiveVideoMaxFrameDuration:");
  check_frame_duration("setActiveVideoMaxFrameDuration:", duration);
  properties.activeVideoMaxFrameDuration = duration;
}

// Locks are counted: two successful calls need two unlocks before setters fail again. A refusal
// leaves the count alone, so it must not be paired with an unlock, which could drop a lock still
// in use.
bool AVCaptureDevice::lockForConfiguration(NSError* error) {
  will_call("lockForConfiguration:");
  if (properties.lockRefusal) {
    if (error) *error = *properties.lockRefusal;
    return false;
  }
  ++lock_depth_;
  return true;
}

void AVCaptureDevice::unlockForConfiguration() {
  will_call("unlockForConfiguration");
  // An unmatched unlock is ignored; a negative count would make the next lock ineffective.
  if (lock_depth_ > 0) --lock_depth_;
}

bool AVCaptureDevice::isExposureModeSupported(AVCaptureExposureMode mode) {
  will_call("isExposureModeSupported:", std::to_string(mode));
  return properties.exposureModes.count(mode) > 0;
}
AVCaptureExposureMode AVCaptureDevice::exposureMode() { will_call("exposureMode"); return properties.exposureMode; }

void AVCaptureDevice::setExposureMode(AVCaptureExposureMode mode) {
  will_call("setExposureMode:", std::to_string(mode));
  require_lock("setExposureMode:");
  if (!properties.exposureModes.count(mode))
    throw PlatformError("*** -[AVCaptureDevice setExposureMode:] Unsupported exposure mode " + std::to_string(mode));
  properties.exposureMode = mode;
}

// Stores mode, duration and ISO together once all checks have passed. The completion, if given,
// runs on the caller's thread before this returns, when the new values can already be read.
void AVCaptureDevice::setExposureModeCustomWithDuration(CMTime duration, float iso, std::function<void(CMTime)> completion) {
  will_call("setExposureModeCustomWithDuration:ISO:completionHandler:",
            CMTimeDescription(duration) + " " + textform::fixed(iso, 6));
  require_lock("setExposureModeCustomWithDuration:ISO:completionHandler:");
  if (!properties.exposureModes.count(AVCaptureExposureModeCustom))
    throw PlatformError("*** -[AVCaptureDevice setExposureModeCustomWithDuration:ISO:completionHandler:] "
                        "Not supported - use -isExposureModeSupported:");
  const auto& format = properties.activeFormat;
  if (format) {
    const double s = CMTimeGetSeconds(duration);
    // Written as a negated range so that NaN fails too. With the limits from make_video_format,
    // 1/60 s passes and 1 s is refused.
    if (!(s >= CMTimeGetSeconds(format->minExposureDuration) && s <= CMTimeGetSeconds(format->maxExposureDuration)))
      throw PlatformError("*** -[AVCaptureDevice setExposureModeCustomWithDuration:ISO:completionHandler:] "
                          "duration out of range");
    if (!(iso >= format->minISO && iso <= format->maxISO))
      throw PlatformError("*** -[AVCaptureDevice setExposureModeCustomWithDuration:ISO:completionHandler:] "
                          "ISO out of range");
  }
  properties.exposureMode = AVCaptureExposureModeCustom;
  properties.exposureDuration = duration;
  properties.ISO = iso;
  if (completion) completion(duration);
}

CMTime AVCaptureDevice::exposureDuration() { will_call("exposureDuration"); return properties.exposureDuration; }
float AVCaptureDevice::ISO() { will_call("ISO"); return properties.ISO; }
float AVCaptureDevice::exposureTargetBias() { will_call("exposureTargetBias"); return properties.exposureTargetBias; }
float AVCaptureDevice::exposureTargetOffset() { will_call("exposureTargetOffset"); return properties.exposureTargetOffset; }

bool AVCaptureDevice::isWhiteBalanceModeSupported(AVCaptureWhiteBalanceMode mode) {
  will_call("isWhiteBalanceModeSupported:", std::to_string(mode));
  return properties.whiteBalanceModes.count(mode) > 0;
}
AVCaptureWhiteBalanceMode AVCaptureDevice::whiteBalanceMode() {
  will_call("whiteBalanceMode");
  return properties.whiteBalanceMode;
}

void AVCaptureDevice::setWhiteBalanceMode(AVCaptureWhiteBalanceMode mode) {
  will_call("setWhiteBalanceMode:", std::to_string(mode));
  require_lock("setWhiteBalanceMode:");
  if (!properties.whiteBalanceModes.count(mode))
    throw PlatformError("*** -[AVCaptureDevice setWhiteBalanceMode:] Unsupported white balance mode " +
                        std::to_string(mode));
  properties.whiteBalanceMode = mode;
}

std::optional<AVCaptureWhiteBalanceGains> AVCaptureDevice::deviceWhiteBalanceGains() {
  will_call("deviceWhiteBalanceGains");
  return properties.deviceWhiteBalanceGains;
}

// Needs no lock and changes no property. Temperatures of 1000 or less, and NaN, count as 1000,
// which also keeps the division away from zero. The result is not limited to what the device
// accepts: at 1000 red is 5.3, above the default maximum of 4, so a caller must clamp the gains
// before setting them.
AVCaptureWhiteBalanceGains AVCaptureDevice::deviceWhiteBalanceGainsForTemperatureAndTintValues(
    AVCaptureWhiteBalanceTemperatureAndTintValues values) {
  will_call("deviceWhiteBalanceGainsForTemperatureAndTintValues:",
            textform::fixed(values.temperature, 6) + " " + textform::fixed(values.tint, 6));
  // A smooth stand-in sensor response: warmer light needs more blue, cooler more red.
  const float t = values.temperature > 1000 ? values.temperature : 1000;
  AVCaptureWhiteBalanceGains gains;
  // At 6500 with tint 0 the gains are red 2, green 1 and blue 1.6; at 3250 red rises to 2.6 and
  // blue falls to 1.2.
  gains.redGain = 1.0f + 0.6f * (6500.0f / t - 1.0f) + 1.0f;
  gains.greenGain = 1.0f + 0.002f * values.tint;
  gains.blueGain = 1.0f + 0.8f * (t / 6500.0f - 1.0f) + 0.6f;
  return gains;
}

void AVCaptureDevice::setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(AVCaptureWhiteBalanceGains gains,
                                                                           std::function<void(CMTime)> completion) {
  will_call("setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains:completionHandler:",
            textform::fixed(gains.redGain, 6) + " " + textform::fixed(gains.greenGain, 6) + " " +
                textform::fixed(gains.blueGain, 6));
  require_lock("setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains:completionHandler:");
  if (!properties.whiteBalanceModes.count(AVCaptureWhiteBalanceModeLocked))
    throw PlatformError("*** -[AVCaptureDevice setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains:"
                        "completionHandler:] Not supported - use -isWhiteBalanceModeSupported:");
  // Each gain must lie between 1 and maxWhiteBalanceGain; the negated test also refuses NaN. One
  // bad gain stops the call before anything is stored.
  for (float g : {gains.redGain, gains.greenGain, gains.blueGain})
    if (!(g >= 1.0f && g <= properties.maxWhiteBalanceGain))
      throw PlatformError("*** -[AVCaptureDevice setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains:"
                          "completionHandler:] gains out of range");
  properties.whiteBalanceMode = AVCaptureWhiteBalanceModeLocked;
  properties.deviceWhiteBalanceGains = gains;
  if (completion) completion(CMTime{});
}

AVCaptureFocusMode AVCaptureDevice::focusMode() { will_call("focusMode"); return properties.focusMode; }
float AVCaptureDevice::lensPosition() { will_call("lensPosition"); return properties.lensPosition; }
bool AVCaptureDevice::hasTorch() { will_call("hasTorch"); return properties.hasTorch; }
AVCaptureTorchMode AVCaptureDevice::torchMode() { will_call("torchMode"); return properties.torchMode; }
int AVCaptureDevice::activeColorSpace() { will_call("activeColorSpace"); return properties.activeColorSpace; }
bool AVCaptureDevice::isInUseByAnotherApplication() {
  will_call("isInUseByAnotherApplication");
  return properties.inUseByAnotherApplication;
}

std::optional<NSError> AVCaptureDevice::input_error() { return std::nullopt; }

// The mutex stays held while the old sink's ended callback and begin_delivery run. It is not
// recursive, so neither may call start_stream or stop_stream on this device from the same thread.
void AVCaptureDevice::start_stream(StreamSink sink) {
  std::lock_guard lock(stream_mutex_);
  if (streaming_) {
    // Another session takes the device over; the earlier one sees its stream end.
    end_delivery();
    if (sink_.ended) sink_.ended();
  }
  streaming_ = true;
  sink_ = std::move(sink);
  begin_delivery(sink_);
}

void AVCaptureDevice::stop_stream(const void* owner) {
  std::lock_guard lock(stream_mutex_);
  // Only the current owner can stop the stream: if session A started it and B then took over, A's
  // later stop is ignored and B keeps its frames.
  if (!streaming_ || sink_.owner != owner) return;
  streaming_ = false;
  end_delivery();
  // Cleared only after end_delivery, because begin_delivery was given a reference to this member
  // and a source may use it until then.
  sink_ = StreamSink{};
}

void AVCaptureDevice::begin_delivery(const StreamSink&) {}
void AVCaptureDevice::end_delivery() {}

}  // namespace standin
