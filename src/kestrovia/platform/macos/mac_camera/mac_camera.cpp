/*
 * Drives one AVFoundation camera: it finds and selects a device, sets its format, exposure and
 * white balance, and runs a capture session whose newest frame sits in a one-frame slot.
 * list_devices fills the list that select_device indexes, and the settings calls then work on the
 * active device. start_capture gives its delegate a generation number; the delegate turns samples
 * into BGR frames on the delivery queue and stores them with their metadata, and readers take
 * copies under _lock. Device changes happen under a configuration lock that a scope guard gives
 * back. Many failures return false or an empty value, with the detail printed in debug mode only.
 */
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/dispatch.h"
#include "standin/camera_list/camera_list.h"
#include "textform/textform.h"

namespace kestrovia::platform::macos {

namespace av = standin;

// Atomic because the delivery queue's callback reads it while another thread may switch it.
std::atomic<bool> _debug_enabled{false};

// Asks for both names because a system may know just one of them. The result keeps the order of
// the names and is empty when neither lookup gives a text; is_active_device_external then relies
// on its other tests.
std::vector<std::string> external_device_types(
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::vector<std::string> types;
  for (const char* name : {"AVCaptureDeviceTypeExternal", "AVCaptureDeviceTypeExternalUnknown"}) {
    try {
      if (auto text = lookup(name)) types.push_back(*text);
    } catch (...) {
      // A constant the system cannot give is skipped.
    }
  }
  return types;
}

// Built during static initialisation, where an escaping exception would end the program; that is
// why the lookup failures are swallowed above.
const std::vector<std::string> _EXTERNAL_DEVICE_TYPES = external_device_types(av::lookup_device_type_constant);

namespace {

// Flushes after each line so that the trace is complete up to the last step even if the process
// dies in a native call right after it.
void debug(const std::string& line) {
  if (!_debug_enabled.load()) return;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void debug_error(const std::string& line) {
  if (!_debug_enabled.load()) return;
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

std::string text_of(const av::NSError& error) { return error.localizedDescription; }

// Holds a granted configuration lock and gives it back on every way out.
class ConfigurationLock {
 public:
  // Expects a lock that lockForConfiguration has already granted; the guard only gives it back.
  // Constructing it after a refused lock would unlock something never held. The device is kept by
  // reference and must outlive the guard.
  explicit ConfigurationLock(av::AVCaptureDevice& device) : device_(device) {}
  ~ConfigurationLock() {
    try {
      device_.unlockForConfiguration();
    } catch (...) {
      // The unlock's own failure cannot replace the failure (or result) already on its way.
    }
  }
  // A copy would unlock the same device a second time.
  ConfigurationLock(const ConfigurationLock&) = delete;
  ConfigurationLock& operator=(const ConfigurationLock&) = delete;

 private:
  av::AVCaptureDevice& device_;
};

// Lowers ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged, so device names in other scripts stay intact.
std::string casefold(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string dims_text(const av::AVCaptureDeviceFormatRef& format) {
  const auto d = av::CMVideoFormatDescriptionGetDimensions(format->formatDescription);
  return std::to_string(d.width) + "x" + std::to_string(d.height);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Metadata, frames, gains

const av::PropertyValue* find_metadata(const FrameMetadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata)
    if (k == key) return &v;
  return nullptr;
}

// Accepts integers, doubles and booleans, with true as 1.0 and false as 0.0. A missing key and a
// value of another type, such as a string, both give the fallback, so a caller cannot tell the two
// apart.
double metadata_number(const FrameMetadata& metadata, std::string_view key, double fallback) {
  const auto* v = find_metadata(metadata, key);
  if (!v) return fallback;
  if (const auto* i = v->get_if<long long>()) return static_cast<double>(*i);
  if (const auto* d = v->get_if<double>()) return *d;
  if (const auto* b = v->get_if<bool>()) return *b ? 1.0 : 0.0;
  return fallback;
}

// The custom attachment wins outright; the two dictionaries are never merged. With neither
// present, metadata is left as it came in, so none stays distinct from an attached but empty
// dictionary. The type is checked before metadata is replaced, so a value that is no dictionary
// throws without touching it.
void collect_frame_metadata(const av::PropertyValue* custom, const av::PropertyValue* dictionary,
                            std::optional<FrameMetadata>& metadata) {
  auto key_text = [](const av::PropertyValue& key) { return key.description(); };
  if (custom) {
    const auto* entries = custom->get_if<av::PropertyDictionary>();
    if (!entries) throw std::runtime_error("CustomCameraMetadata is not a dictionary");
    metadata = FrameMetadata{};
    for (const auto& [key, value] : *entries) {
      // Only custom entries have booleans turned into the integers 1 and 0; entries of the other
      // dictionary keep their type. metadata_number reads both forms alike.
      if (const auto* b = value.get_if<bool>())
        metadata->emplace_back(key_text(key), av::PropertyValue(static_cast<long long>(*b ? 1 : 0)));
      else
        metadata->emplace_back(key_text(key), value);
    }
    return;
  }
  if (dictionary) {
    const auto* entries = dictionary->get_if<av::PropertyDictionary>();
    if (!entries) throw std::runtime_error("MetadataDictionary is not a dictionary");
    metadata = FrameMetadata{};
    for (const auto& [key, value] : *entries) metadata->emplace_back(key_text(key), value);
  }
}

// Returns a frame that owns its pixels, so the source memory may be unlocked or reused afterwards.
// Throws invalid_argument for a null base, an empty size or rows too short for the width.
cv::Mat bgr_frame_from_bgra(const std::uint8_t* base, std::size_t bytes_per_row, int width, int height) {
  if (!base) throw std::invalid_argument("no pixel memory");
  if (width <= 0 || height <= 0) throw std::invalid_argument("empty pixel buffer");
  // Rows may be longer than the pixels need, as buffers are often padded: for 1280 pixels a row of
  // 5184 bytes passes (5184 / 4 = 1296), one of 5000 fails (1250). Dividing the row length avoids
  // an overflow that multiplying the width could cause.
  if (bytes_per_row / 4 < static_cast<std::size_t>(width))
    throw std::invalid_argument("rows of " + std::to_string(bytes_per_row) + " bytes cannot hold " +
                                std::to_string(width) + " BGRA pixels");
  // Wraps the buffer without copying it. The const_cast is needed by the Mat constructor; the view
  // is only read, and cvtColor writes to newly allocated memory.
  const cv::Mat view(height, width, CV_8UC4, const_cast<std::uint8_t*>(base), bytes_per_row);
  cv::Mat bgr;
  cv::cvtColor(view, bgr, cv::COLOR_BGRA2BGR);
  // Only this exact size is reduced, by 1.5 in both directions, which keeps the 16:9 shape.
  // INTER_AREA averages the source pixels under each target pixel, which limits aliasing. Other
  // sizes pass through unscaled, so consumers must take the size from the frame and not from the
  // format they requested.
  if (width == 1920 && height == 1080) {
    cv::Mat reduced;
    cv::resize(bgr, reduced, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
    debug("_VideoDelegate - Downscaled to 1280x720");
    return reduced;
  }
  return bgr;
}

std::optional<std::array<double, 3>> _wb_gains_to_tuple(const std::optional<av::AVCaptureWhiteBalanceGains>& gains) {
  if (!gains) return std::nullopt;
  return std::array<double, 3>{gains->redGain, gains->greenGain, gains->blueGain};
}

// ---------------------------------------------------------------------------------------
// Delegate

std::shared_ptr<_VideoDelegate> _VideoDelegate::initWithOwner(MacCamera* owner, std::uint64_t capture_generation) {
  auto delegate = std::make_shared<_VideoDelegate>();
  delegate->owner = owner;
  delegate->generation_ = capture_generation;
  return delegate;
}

// Runs on the delivery queue for each sample. No exception may leave it, since the framework
// calling it cannot handle one; a bad sample is reported in debug mode and dropped, and the next
// one starts afresh.
void _VideoDelegate::captureOutput_didOutputSampleBuffer_fromConnection(av::AVCaptureOutput*,
                                                                        const av::CMSampleBufferRef& sampleBuffer,
                                                                        av::AVCaptureConnection*) {
  try {
    std::optional<FrameMetadata> metadata;
    // Metadata has its own try block so that a failure here costs only metadata: the frame below
    // is still converted and stored, with whatever entries were collected before the failure.
    try {
      const auto* custom = av::CMGetAttachment(sampleBuffer.get(), "CustomCameraMetadata");
      const auto* dictionary = custom ? nullptr : av::CMGetAttachment(sampleBuffer.get(), "MetadataDictionary");
      collect_frame_metadata(custom, dictionary, metadata);
    } catch (const std::exception& e) {
      debug(std::string("_VideoDelegate - Metadata extraction error: ") + e.what());
    }

    av::CVPixelBuffer* pixels = av::CMSampleBufferGetImageBuffer(sampleBuffer.get());
    if (!pixels) {
      debug("_VideoDelegate - No pixel buffer");
      return;
    }
    // The base address is valid only between lock and unlock. The guard is declared outside the
    // inner try block, so the unlock comes after the conversion has copied the pixels, and also on
    // the early return and on exceptions.
    av::CVPixelBufferLockBaseAddress(pixels, 0);
    struct Unlock {
      av::CVPixelBuffer* p;
      ~Unlock() { av::CVPixelBufferUnlockBaseAddress(p, 0); }
    } unlock{pixels};
    try {
      const std::size_t bpr = av::CVPixelBufferGetBytesPerRow(pixels);
      const std::size_t width = av::CVPixelBufferGetWidth(pixels);
      const std::size_t height = av::CVPixelBufferGetHeight(pixels);
      debug("_VideoDelegate - Got frame: " + std::to_string(width) + "x" + std::to_string(height) +
            ", bpr=" + std::to_string(bpr));
      const auto* base = static_cast<const std::uint8_t*>(av::CVPixelBufferGetBaseAddress(pixels));
      // The check skips building the pointer text for each frame when debugging is off.
      if (_debug_enabled.load()) {
        std::ostringstream pointer;
        pointer << std::hex << reinterpret_cast<std::uintptr_t>(base);
        debug("_VideoDelegate - Pointer: 0x" + pointer.str());
      }
      if (!base) {
        debug("_VideoDelegate - ERROR: NULL pointer");
        return;
      }
      // OpenCV takes sizes as int, so a larger size_t has to be refused before the casts below;
      // otherwise it would wrap to a wrong or negative size.
      if (width > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
          height > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("pixel buffer too large");
      debug("_VideoDelegate - Building pixel view...");
      debug("_VideoDelegate - Converting BGRA to BGR...");
      cv::Mat frame = bgr_frame_from_bgra(base, bpr, static_cast<int>(width), static_cast<int>(height));
      debug("_VideoDelegate - Storing frame...");
      // The shape is read before the frame is moved into the slot, because a moved-from Mat no
      // longer has its size.
      const std::string shape = textform::tuple({std::to_string(frame.rows), std::to_string(frame.cols), "3"});
      owner->_store_frame(generation_, std::move(frame), std::move(metadata));
      debug("_VideoDelegate - Frame stored: " + shape);
    } catch (const std::exception& e) {
      debug(std::string("_VideoDelegate - ERROR: ") + e.what());
      debug_error(std::string("Traceback: in _VideoDelegate captureOutput:didOutputSampleBuffer:fromConnection: ") +
                  e.what());
    }
  } catch (const std::exception& e) {
    debug(std::string("_VideoDelegate - ERROR: ") + e.what());
  } catch (...) {
    debug("_VideoDelegate - ERROR: unknown failure");
  }
}

// ---------------------------------------------------------------------------------------
// Discovery and selection

MacCamera::MacCamera() = default;

// Stops delivery before the delegate is released, since the delegate points back to this object.
// Failures are swallowed because an exception leaving a destructor would end the program.
MacCamera::~MacCamera() {
  try {
    if (_session && _session->isRunning()) _session->stopRunning();
  } catch (...) {
  }
  // Releasing the session, output and delegate ends the delivery queue after the blocks it
  // still holds.
  _session.reset();
  _output.reset();
  _delegate.reset();
}

// Replaces the device list on each call. A position is only meaningful for the list it came from:
// after a camera is plugged in or removed, the same number may mean another device. The active
// device is not changed.
std::map<int, std::string> MacCamera::list_devices() {
  devices = av::devicesWithMediaType(av::AVMediaTypeVideo);
  std::map<int, std::string> names;
  for (std::size_t i = 0; i < devices.size(); ++i) names[static_cast<int>(i)] = devices[i]->localizedName();
  debug("MacCamera.list_devices() - Detected video devices:");
  for (const auto& [position, name] : names)
    debug("MacCamera.list_devices() - [" + std::to_string(position) + "] " + name);
  return names;
}

// Translates a position in the device list into OpenCV's index for the same camera, since the two
// may number cameras differently. The link is the unique ID, which OpenCV's listing carries as the
// path. An out-of-range position or a camera OpenCV does not list gives none.
std::optional<int> MacCamera::cv2IndexFromAVFIndex(std::optional<int> avf_index) {
  if (!avf_index) {
    debug("MacCamera.cv2IndexFromAVFIndex() - ERROR: avf_index is None");
    return std::nullopt;
  }
  // Lists only when nothing has been listed yet, so that a position the caller got from an earlier
  // list_devices keeps its meaning.
  if (devices.empty()) list_devices();
  if (*avf_index < 0 || static_cast<std::size_t>(*avf_index) >= devices.size()) return std::nullopt;
  const auto& target = devices[static_cast<std::size_t>(*avf_index)];
  const std::string uid = target->uniqueID();
  const std::string name = target->localizedName();
  debug("MacCamera.cv2IndexFromAVFIndex() - Target AVF device: " + name + " (" + uid + ")");
  for (const auto& camera : av::camera_list::list_cameras(cv::CAP_AVFOUNDATION)) {
    if (camera.path == uid) {
      debug("MacCamera.cv2IndexFromAVFIndex() - Match found: AVF index " + std::to_string(*avf_index) +
            " → OpenCV index " + std::to_string(camera.index));
      return camera.index;
    }
  }
  debug("MacCamera.cv2IndexFromAVFIndex() - No matching OpenCV index found for this AVF device");
  return std::nullopt;
}

// Needs a filled device list: before list_devices each index throws out_of_range. A throw leaves
// the earlier selection in place. Selecting changes neither the device's settings nor a running
// session.
void MacCamera::select_device(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) throw std::out_of_range("Invalid camera index");
  active_device = devices[static_cast<std::size_t>(index)];
  debug("MacCamera.select_device() - Selected device: " + active_device->localizedName());
}

// Goes from the cv2 index to a unique ID and from there to a position in the device list. When no
// device matches, it returns false and the earlier selection stays.
bool MacCamera::select_device_from_cv2_index(int cv2_index) {
  const auto entries = list_device_dicts();
  const DeviceInfo* match = nullptr;
  for (const auto& e : entries) {
    if (e.cv2Index && *e.cv2Index == cv2_index) {
      match = &e;
      break;
    }
  }
  if (!match) {
    debug("MacCamera.select_device_from_cv2_index() - No match for cv2 index " + std::to_string(cv2_index));
    return false;
  }
  // list_device_dicts has just refreshed the list, so this search and select_device work on the
  // same devices as the match.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i]->uniqueID() == match->uniqueID) {
      select_device(static_cast<int>(i));
      return true;
    }
  }
  return false;
}

// Lists the devices anew, which also replaces the list that positions refer to. The path index is
// built once beforehand, so OpenCV's cameras are enumerated once and not per device.
std::vector<DeviceInfo> MacCamera::list_device_dicts() {
  list_devices();
  std::map<std::string, int> index_of_path;
  for (const auto& camera : av::camera_list::list_cameras(cv::CAP_AVFOUNDATION)) index_of_path[camera.path] = camera.index;
  std::vector<DeviceInfo> entries;
  for (const auto& device : devices) {
    DeviceInfo info;
    info.uniqueID = device->uniqueID();
    info.name = device->localizedName();
    const auto it = index_of_path.find(info.uniqueID);
    // A device unknown to OpenCV stays in the result with no cv2Index, so it can be shown but not
    // matched by index.
    if (it != index_of_path.end()) info.cv2Index = it->second;
    entries.push_back(std::move(info));
  }
  debug("MacCamera.list_device_dicts() - Device map:");
  for (const auto& e : entries)
    debug("  " + e.name + " | " + e.uniqueID + " | cv2:" + textform::str(e.cv2Index));
  return entries;
}

// Looks the ID up in a fresh OpenCV listing and needs neither the device list nor an active
// device. An empty ID is refused first, as it could otherwise match a camera whose path is empty.
std::optional<int> MacCamera::get_cv2_index_from_uid(const std::optional<std::string>& unique_id) {
  if (!unique_id || unique_id->empty()) {
    debug("MacCamera.get_cv2_index_from_uid() - ERROR: unique_id is empty/None");
    return std::nullopt;
  }
  for (const auto& camera : av::camera_list::list_cameras(cv::CAP_AVFOUNDATION)) {
    if (camera.path == *unique_id) {
      debug("MacCamera.get_cv2_index_from_uid() - " + *unique_id + " → cv2 index " + std::to_string(camera.index));
      return camera.index;
    }
  }
  debug("MacCamera.get_cv2_index_from_uid() - No match for uid " + *unique_id);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Format and frame rate

bool MacCamera::set_format(int width, int height, int fps) {
  // Picks the format that supports the frame rate and lies nearest to the requested size, so true
  // does not mean the exact size was set. The requested values are remembered only on success;
  // start_capture uses the duration again.
  if (!active_device) {
    debug("MacCamera.set_format() - ERROR: No active device");
    return false;
  }
  auto& device = *active_device;
  const auto failed = [&] {
    debug("MacCamera.set_format() - Could not set format to " + std::to_string(width) + "x" + std::to_string(height) +
          " @ " + std::to_string(fps) + " FPS");
    return false;
  };
  if (!device.lockForConfiguration()) return failed();
  ConfigurationLock lock(device);

  // Starting from infinity lets the first format with a usable rate win whatever its size;
  // best_format stays null only if no format supports the rate.
  av::AVCaptureDeviceFormatRef best_format;
  double best_score = std::numeric_limits<double>::infinity();
  av::CMTime best_duration;
  const double rate = fps;
  for (const auto& format : device.formats()) {
    const auto dims = av::CMVideoFormatDescriptionGetDimensions(format->formatDescription);
    std::optional<av::CMTime> duration;
    for (const auto& range : format->videoSupportedFrameRateRanges) {
      if (!(range.minFrameRate - _FPS_MATCH_TOLERANCE <= rate && rate <= range.maxFrameRate + _FPS_MATCH_TOLERANCE))
        continue;
      // Frame durations are the inverse of rates: 30 fps is 1/30 s. The fps > 0 test keeps a zero
      // out of the denominator.
      if (fps > 0 && range.minFrameRate <= rate && rate <= range.maxFrameRate) {
        // The range admits the requested rate itself.
        duration = av::CMTimeMake(1, fps);
      } else {
        // Within the tolerance only: the end of the range nearer to the request.
        const double clamped = std::max(range.minFrameRate, std::min(range.maxFrameRate, rate));
        // A range's shortest duration belongs to its highest rate, hence the crossed names. For a
        // request of 30 and a range of 5 to 29.97 that the tolerance admits, the clamped rate is
        // 29.97, so minFrameDuration is taken. This uses the device's own exact fraction where
        // 1/30 would lie outside the range.
        duration = std::abs(clamped - range.maxFrameRate) <= std::abs(clamped - range.minFrameRate)
                       ? range.minFrameDuration
                       : range.maxFrameDuration;
      }
      // The first range that admits the rate settles the duration for this format; later ranges
      // are not compared.
      break;
    }
    if (!duration) continue;
    // The score adds the differences in width and height. For 1280x720, a 1920x1080 format scores
    // 640 + 360 = 1000 and a 640x480 one 640 + 240 = 880, so the smaller one wins. On a tie the
    // earlier format stays, because the comparison is strict.
    const double score = std::abs(static_cast<double>(dims.width) - width) + std::abs(static_cast<double>(dims.height) - height);
    if (score < best_score) {
      best_format = format;
      best_duration = *duration;
      best_score = score;
    }
  }
  if (!best_format) return failed();  // the lock is given back on the way out

  // The format goes first, because the durations have to be valid for the active format. Setting
  // minimum and maximum to the same value fixes the rate, so the camera cannot lower it in dim
  // light.
  device.setActiveFormat(best_format);
  device.setActiveVideoMinFrameDuration(best_duration);
  device.setActiveVideoMaxFrameDuration(best_duration);
  debug("MacCamera.set_format() - Selected format: " + dims_text(best_format) + " @ " + std::to_string(fps) + " FPS");
  _desired_width = width;
  _desired_height = height;
  _desired_fps = fps;
  _desired_frame_duration = best_duration;
  return true;
}

// Takes the first format, in the device's order, with a range that holds fps without any
// tolerance. Unlike set_format it does not compare dimensions, so the frame size may change with
// the format.
bool MacCamera::set_fps(int fps) {
  if (!active_device) {
    debug("MacCamera.set_fps() - ERROR: No active device");
    return false;
  }
  auto& device = *active_device;
  bool applied = false;
  if (device.lockForConfiguration()) {
    ConfigurationLock lock(device);
    for (const auto& format : device.formats()) {
      for (const auto& range : format->videoSupportedFrameRateRanges) {
        if (range.minFrameRate <= fps && fps <= range.maxFrameRate) {
          device.setActiveFormat(format);
          const auto duration = av::CMTimeMake(1, fps);
          device.setActiveVideoMinFrameDuration(duration);
          device.setActiveVideoMaxFrameDuration(duration);
          debug("MacCamera.set_fps() - FPS set to " + std::to_string(fps));
          applied = true;
          break;
        }
      }
      if (applied) break;
    }
  }
  if (!applied) debug("MacCamera.set_fps() - Could not set FPS to " + std::to_string(fps));
  return applied;
}

// ---------------------------------------------------------------------------------------
// Exposure and white balance

bool MacCamera::set_auto_exposure(bool enabled) {
  // The result tells whether the requested mode was set. False covers no device, a refused lock
  // and an unsupported mode; in each of these the exposure mode is left alone.
  if (!active_device) {
    debug("MacCamera.set_auto_exposure() - ERROR: No active device");
    return false;
  }
  auto& device = *active_device;
  bool success = false;
  if (device.lockForConfiguration()) {
    ConfigurationLock lock(device);
    if (enabled) {
      if (device.isExposureModeSupported(av::AVCaptureExposureModeContinuousAutoExposure)) {
        device.setExposureMode(av::AVCaptureExposureModeContinuousAutoExposure);
        success = true;
      }
    } else if (device.isExposureModeSupported(av::AVCaptureExposureModeCustom)) {
      // Custom mode stands for manual exposure here; the duration and ISO themselves are set by
      // set_exposure.
      device.setExposureMode(av::AVCaptureExposureModeCustom);
      success = true;
    } else {
      debug("MacCamera.set_auto_exposure() - Manual lock not supported, staying in auto");
    }
  }
  // Checked here as well as in debug because the arguments query the device, which is not worth
  // doing when nothing is printed.
  if (_debug_enabled.load())
    debug("MacCamera.set_auto_exposure() - enabled=" + textform::str(enabled) +
          " → mode=" + std::to_string(device.exposureMode()) + ", success=" + textform::str(success));
  return success;
}

bool MacCamera::set_auto_white_balance(bool enabled) {
  if (!active_device) {
    debug("MacCamera.set_auto_white_balance() - ERROR: No active device");
    return false;
  }
  auto& device = *active_device;
  bool success = false;
  if (device.lockForConfiguration()) {
    ConfigurationLock lock(device);
    // Works like set_auto_exposure, but the manual state is the locked mode, which holds the
    // current gains.
    if (enabled) {
      if (device.isWhiteBalanceModeSupported(av::AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance)) {
        device.setWhiteBalanceMode(av::AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance);
        success = true;
      }
    } else if (device.isWhiteBalanceModeSupported(av::AVCaptureWhiteBalanceModeLocked)) {
      device.setWhiteBalanceMode(av::AVCaptureWhiteBalanceModeLocked);
      success = true;
    } else {
      debug("MacCamera.set_auto_white_balance() - Manual lock not supported, staying in auto");
    }
  }
  if (_debug_enabled.load())
    debug("MacCamera.set_auto_white_balance() - enabled=" + textform::str(enabled) +
          " → mode=" + std::to_string(device.whiteBalanceMode()) + ", success=" + textform::str(success));
  return success;
}

// Sets exposure time and ISO together and puts the device in custom mode. False means no device or
// no lock; a time that cannot be expressed throws invalid_argument instead, and the guard still
// gives the lock back. Neither value is compared with the active format's limits here.
bool MacCamera::set_exposure(double seconds, double iso) {
  if (!active_device) return false;
  auto& device = *active_device;
  if (!device.lockForConfiguration()) return false;
  ConfigurationLock lock(device);
  // The time becomes a fraction over 1000000000: 0.5 s gives 500000000. The bound lies just under
  // the largest 64-bit integer, about 9.22e18, beyond which the cast would be undefined; NaN and
  // infinity are caught by isfinite.
  const double units = seconds * 1000000000.0;
  // Whole nanoseconds, truncated toward zero; a time that has no such value is refused.
  if (!std::isfinite(units) || std::abs(units) >= 9.2e18)
    throw std::invalid_argument("MacCamera.set_exposure() - exposure time out of range: " + textform::str(seconds));
  const auto duration = av::CMTimeMake(static_cast<std::int64_t>(units), 1000000000);
  device.setExposureModeCustomWithDuration(duration, static_cast<float>(iso), nullptr);
  return true;
}

bool MacCamera::set_white_balance(double, double, double) {
  if (!active_device) return false;
  auto& device = *active_device;
  if (!device.lockForConfiguration()) return false;
  ConfigurationLock lock(device);
  const auto gains = device.deviceWhiteBalanceGainsForTemperatureAndTintValues({6500.0f, 0.0f});
  device.setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(gains, nullptr);
  return true;
}

// Weighs evidence from strongest to weakest: the device type, then the transport, then words in
// the name. Each stage has its own try block, so a query that fails passes the decision on to the
// next stage. With no evidence at all the answer is false.
bool MacCamera::is_active_device_external() {
  if (!active_device) return false;
  auto& device = *active_device;
  try {
    if (const auto type = device.deviceType()) {
      for (const auto& external : _EXTERNAL_DEVICE_TYPES)
        if (*type == external) return true;
      // Text matching covers types that were not in the looked-up constants. A built-in type ends
      // the search at once, so neither transport nor name can overrule it; a type with neither
      // word falls through to the next stage.
      if (type->find("External") != std::string::npos) return true;
      if (type->find("BuiltIn") != std::string::npos) return false;
    }
  } catch (...) {
  }
  try {
    if (device.transportType() == _USB_TRANSPORT_TYPE) return true;
  } catch (...) {
  }
  try {
    // Keywords are lower case, so the name is lowered first: "HD Webcam" becomes "hd webcam" and
    // matches "webcam".
    const std::string name = casefold(device.localizedName());
    for (const char* keyword : {"brio", "logitech", "webcam"})
      if (name.find(keyword) != std::string::npos) return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::optional<DeviceCapabilities> MacCamera::active_device_capabilities() {
  if (!active_device) return std::nullopt;
  auto& device = *active_device;
  // Each query below is guarded on its own, so a property the device cannot give leaves just its
  // own fields at their defaults. A returned value therefore does not prove that every query
  // succeeded.
  DeviceCapabilities caps;
  try {
    caps.exposure_custom = device.isExposureModeSupported(av::AVCaptureExposureModeCustom);
  } catch (...) {
  }
  try {
    caps.wb_lockable = device.isWhiteBalanceModeSupported(av::AVCaptureWhiteBalanceModeLocked);
  } catch (...) {
  }
  try {
    const auto format = device.activeFormat();
    caps.min_iso = format->minISO;
    caps.max_iso = format->maxISO;
    // An ISO maximum of 0 counts as no adjustable ISO.
    caps.iso_lever = caps.max_iso > 0.0;
  } catch (...) {
  }
  try {
    caps.converged_iso = device.ISO();
  } catch (...) {
  }
  try {
    caps.converged_exposure_s = av::CMTimeGetSeconds(device.exposureDuration());
  } catch (...) {
  }
  try {
    caps.wb_gains = _wb_gains_to_tuple(device.deviceWhiteBalanceGains());
  } catch (...) {
  }
  return caps;
}

// Takes one snapshot of the device's settings. Unlike active_device_capabilities it is all or
// nothing: a query that throws a standard exception makes the whole result none. Apart from the
// lens position, no property is guarded singly.
std::optional<alignkit::AlignedDict> MacCamera::get_current_settings() {
  if (!active_device) {
    debug("MacCamera.get_current_settings() - ERROR: No active device");
    return std::nullopt;
  }
  auto& device = *active_device;
  try {
    using alignkit::AlignedValue;
    const std::string name = device.localizedName();
    const std::string uid = device.uniqueID();
    const std::string model = device.modelID();
    const long long position = device.position();
    const double exposure = av::CMTimeGetSeconds(device.exposureDuration());
    const double iso = device.ISO();
    const double bias = device.exposureTargetBias();
    const double offset = device.exposureTargetOffset();
    const auto gains = device.deviceWhiteBalanceGains();
    const long long wb_mode = device.whiteBalanceMode();
    const auto format = device.activeFormat();
    const double min_exposure = av::CMTimeGetSeconds(format->minExposureDuration);
    const double max_exposure = av::CMTimeGetSeconds(format->maxExposureDuration);
    const double min_iso = format->minISO;
    const double max_iso = format->maxISO;
    const auto min_duration = device.activeVideoMinFrameDuration();
    // The rate is the inverse of the shortest frame duration: 1001/30000 s gives about 29.97. Both
    // parts become doubles first, since integer division would cut that to 29. A zero duration
    // leaves the entry empty and avoids a division by zero.
    AlignedValue active_fps;
    if (min_duration.value != 0)
      active_fps = static_cast<double>(min_duration.timescale) / static_cast<double>(min_duration.value);
    const std::string active_format = format->formatDescription.text;
    const long long focus_mode = device.focusMode();
    AlignedValue focus_position;
    // Asked for first because not all cameras have this property; calling an unknown selector
    // raises an exception. If the read fails all the same, the entry is empty and the rest of the
    // snapshot is kept.
    if (device.respondsToSelector("lensPosition")) {
      try {
        focus_position = static_cast<double>(device.lensPosition());
      } catch (...) {
        focus_position = std::monostate{};
      }
    }
    const bool torch_available = device.hasTorch();
    const long long torch_mode = device.torchMode();
    const std::string color_space = std::to_string(device.activeColorSpace());

    // Stay empty when the device reports no gains, so the keys are present in each snapshot and
    // readers can tell unknown from 0.
    AlignedValue wb_red, wb_green, wb_blue;
    if (gains) {
      wb_red = static_cast<double>(gains->redGain);
      wb_green = static_cast<double>(gains->greenGain);
      wb_blue = static_cast<double>(gains->blueGain);
    }
    return alignkit::AlignedDict{
        {"localizedName", name},
        {"exposure", exposure},
        {"iso", iso},
        {"wb_red", wb_red},
        {"wb_green", wb_green},
        {"wb_blue", wb_blue},
        {"exp_bias", bias},
        {"exp_offset", offset},
        {"wb_mode", wb_mode},
        {"min_exposure", min_exposure},
        {"max_exposure", max_exposure},
        {"min_iso", min_iso},
        {"max_iso", max_iso},
        {"active_fps", active_fps},
        {"active_format", active_format},
        {"focus_mode", focus_mode},
        {"focus_position", focus_position},
        {"torch_mode", torch_mode},
        {"torch_available", torch_available},
        {"position", position},
        {"uniqueID", uid},
        {"modelID", model},
        {"color_space", color_space},
    };
  } catch (const std::exception& e) {
    debug(std::string("MacCamera.get_current_settings() - ERROR: ") + e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// Capture session and frame slot

bool MacCamera::start_capture() {
  // Cleared before any return, so a reason found afterwards belongs to this attempt and not to an
  // earlier one.
  _start_failure_reason.clear();
  if (!active_device) {
    debug("MacCamera.start_capture() - ERROR: No active device");
    return false;
  }
  // A running session is left as it is, including its input: a device selected in the meantime is
  // not used until stop_capture and a new start.
  if (_session && _session->isRunning()) {
    debug("MacCamera.start_capture() - Capture already running");
    return true;
  }
  try {
    // Frames of earlier captures, still in the slot or still on their way, are not new to
    // this one.
    const std::uint64_t generation = ++_capture_generation;
    _session = std::make_shared<av::AVCaptureSession>();
    // Each return before startRunning commits first, so that no session is left with an open
    // configuration.
    _session->beginConfiguration();
    av::NSError error;
    auto input = av::AVCaptureDeviceInput::deviceInputWithDevice(active_device, &error);
    if (!input) {
      debug("MacCamera.start_capture() - ERROR: Failed to create device input: " + text_of(error));
      // Only a refused device input carries a system reason; for the other failures
      // _start_failure_reason stays empty.
      _start_failure_reason = error.localizedFailureReason;
      _session->commitConfiguration();
      return false;
    }
    if (!_session->canAddInput(input)) {
      debug("MacCamera.start_capture() - ERROR: Cannot add input to session");
      _session->commitConfiguration();
      return false;
    }
    _session->addInput(input);
    _output = std::make_shared<av::AVCaptureVideoDataOutput>();
    // bgr_frame_from_bgra assumes four bytes per pixel in BGRA order, so the output has to be
    // asked for exactly this format.
    _output->setVideoSettings(
        {{av::kCVPixelBufferPixelFormatTypeKey, av::PropertyValue(static_cast<long long>(av::kCVPixelFormatType_32BGRA))}});
    _delegate = _VideoDelegate::initWithOwner(this, generation);
    // The delegate is in place before the output joins the session, so the first sample already
    // has a receiver.
    _output->setSampleBufferDelegate(_delegate, av::dispatch_queue_create("mac_camera.video.queue"));
    if (!_session->canAddOutput(_output)) {
      debug("MacCamera.start_capture() - ERROR: Cannot add output to session");
      _session->commitConfiguration();
      return false;
    }
    _session->addOutput(_output);
    _session->commitConfiguration();
    // Joining a session can reset the device's frame durations, so those chosen by set_format are
    // set again after the commit and before the first frame. If the lock is refused, the capture
    // starts all the same with the rate the device has.
    if (_desired_frame_duration && active_device->lockForConfiguration()) {
      ConfigurationLock lock(*active_device);
      active_device->setActiveVideoMinFrameDuration(*_desired_frame_duration);
      active_device->setActiveVideoMaxFrameDuration(*_desired_frame_duration);
      debug("MacCamera.start_capture() - Reapplied FPS: " + textform::str(_desired_fps));
    }
    _session->startRunning();
    debug("MacCamera.start_capture() - Capture started successfully");
    return true;
  } catch (const std::exception& e) {
    debug(std::string("MacCamera.start_capture() - ERROR: ") + e.what());
    return false;
  }
}

// Stops delivery first, then drops the session, output and delegate. The slot is not cleared:
// get_frame still returns the last picture after a stop. Calling it without a session does
// nothing.
void MacCamera::stop_capture() {
  if (!_session) return;
  if (_session->isRunning()) _session->stopRunning();
  _session.reset();
  _output.reset();
  _delegate.reset();
  debug("MacCamera.stop_capture() - Capture stopped");
}

bool MacCamera::is_capturing() { return _session && _session->isRunning(); }

// Returns a deep copy, because copying a Mat alone shares its pixels and a caller drawing on it
// would alter the slot. The frame may come from an earlier capture; get_new_frame is the call that
// checks this.
std::optional<cv::Mat> MacCamera::get_frame() {
  std::lock_guard lock(_lock);
  if (!_latest_frame) return std::nullopt;
  return _latest_frame->clone();
}

// Locks separately from get_frame, so a new frame may arrive between the two calls and the results
// may not belong together. get_new_frame returns both from one lock.
std::optional<FrameMetadata> MacCamera::get_metadata() {
  std::lock_guard lock(_lock);
  return _latest_metadata;
}

std::optional<std::pair<int, int>> MacCamera::get_latest_frame_dimensions() {
  std::lock_guard lock(_lock);
  if (!_latest_frame) return std::nullopt;
  // Width comes first, the reverse of the rows and columns order of Mat. The size is that of the
  // stored frame, so a 1080p capture reports 1280 by 720.
  return std::make_pair(_latest_frame->cols, _latest_frame->rows);
}

// False also stands for unknown: no device, a device without this query, or a query that fails.
bool MacCamera::is_in_use_by_another_app() {
  if (!active_device) return false;
  try {
    if (!active_device->respondsToSelector("isInUseByAnotherApplication")) return false;
    return active_device->isInUseByAnotherApplication();
  } catch (...) {
    return false;
  }
}

// Lets a reader poll without getting a frame twice: pass the sequence of the last frame read, or 0
// at first. With 5 passed and 8 in the slot it returns frame 8, and 6 and 7 are lost; passing 8
// next gives none until a newer one is stored. It does not wait.
std::optional<FrameRead> MacCamera::get_new_frame(std::uint64_t after_sequence) {
  const std::uint64_t current = _capture_generation.load();
  std::lock_guard lock(_lock);
  // The sequence alone is not enough: a late frame from an earlier capture also gets a higher
  // number, and only its generation gives it away.
  if (!_latest_frame || _latest_sequence <= after_sequence || _latest_generation != current) return std::nullopt;
  return FrameRead{_latest_frame->clone(), _latest_metadata, _latest_sequence};
}

std::uint64_t MacCamera::frame_sequence() {
  std::lock_guard lock(_lock);
  return _latest_sequence;
}

// Stores a frame as if the current capture had delivered it, so get_new_frame accepts it.
void MacCamera::_set_latest_frame(cv::Mat frame_bgr, std::optional<FrameMetadata> metadata) {
  _store_frame(_capture_generation.load(), std::move(frame_bgr), std::move(metadata));
}

void MacCamera::_store_frame(std::uint64_t capture_generation, cv::Mat frame_bgr, std::optional<FrameMetadata> metadata) {
  // The previous pair is released after the lock is given back.
  std::optional<cv::Mat> previous_frame;
  std::optional<FrameMetadata> previous_metadata;
  {
    std::lock_guard lock(_lock);
    // Frame, metadata, generation and sequence change under one lock, so a reader never sees a
    // frame with another frame's metadata.
    previous_frame = std::exchange(_latest_frame, std::move(frame_bgr));
    previous_metadata = std::exchange(_latest_metadata, std::move(metadata));
    _latest_generation = capture_generation;
    // Counts all stored frames across captures and is never set back by a start, so a reader may
    // keep its last number over a restart. The first frame gets a number above the initial one.
    ++_latest_sequence;
  }
}

}  // namespace kestrovia::platform::macos
