// MacCamera: the capture stage's access to a camera through AVFoundation: discovery and the
// tie between AVFoundation devices and capture indices, format and frame-rate choice,
// exposure and white balance, a capture session filling a one-frame slot, and a settings
// report. Diagnostic lines go to standard output only while _debug_enabled is set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "alignkit/aligneddict.h"
#include "standin/avfoundation/capture_device.h"
#include "standin/avfoundation/capture_session.h"
#include "standin/avfoundation/core_video.h"
#include "standin/avfoundation/property_value.h"

namespace kestrovia::platform::macos {

// Module switch of every diagnostic line; read at each print.
extern std::atomic<bool> _debug_enabled;
// Tolerance, in frames a second, with which set_format matches a rate to a range.
constexpr double _FPS_MATCH_TOLERANCE = 0.5;
// Transport type of a USB device, the four-character code "usb ".
constexpr std::int32_t _USB_TRANSPORT_TYPE = 1970496032;
// Texts of AVCaptureDeviceTypeExternal and AVCaptureDeviceTypeExternalUnknown, as far as the
// running system defines them; built when the module loads.
extern const std::vector<std::string> _EXTERNAL_DEVICE_TYPES;
// The rule behind _EXTERNAL_DEVICE_TYPES, for any lookup of constant names. A lookup that
// fails skips that name.
std::vector<std::string> external_device_types(
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

// One camera as the listing reports it.
struct DeviceInfo {
  std::string name;              // localizedName
  std::string uniqueID;          // AVFoundation uniqueID
  std::optional<int> cv2Index;   // capture index for the AVFoundation back end, or none
  bool operator==(const DeviceInfo&) const = default;
};

// Metadata of a frame: text keys in attachment order.
using FrameMetadata = std::vector<std::pair<std::string, standin::PropertyValue>>;
// The value under key, or null.
const standin::PropertyValue* find_metadata(const FrameMetadata& metadata, std::string_view key);
// A numeric value under key as a double (integers and booleans included), else fallback.
double metadata_number(const FrameMetadata& metadata, std::string_view key, double fallback = 0.0);

// Metadata from the sample buffer's "CustomCameraMetadata" (integers and booleans as plain
// integers) or else "MetadataDictionary" (values unchanged) attachment; none without either.
// Throws when an attachment is not a dictionary; `metadata` then holds what was gathered.
void collect_frame_metadata(const standin::PropertyValue* custom, const standin::PropertyValue* dictionary,
                            std::optional<FrameMetadata>& metadata);

// A contiguous BGR copy of a BGRA image of width x height pixels whose rows are bytes_per_row
// apart (padding dropped); exactly 1920x1080 comes back reduced to 1280x720 with area
// interpolation. Throws std::invalid_argument when the rows cannot hold width pixels.
cv::Mat bgr_frame_from_bgra(const std::uint8_t* base, std::size_t bytes_per_row, int width, int height);

// White-balance gains as (red, green, blue), or none.
std::optional<std::array<double, 3>> _wb_gains_to_tuple(const std::optional<standin::AVCaptureWhiteBalanceGains>& gains);

// What active_device_capabilities reports, in this order.
struct DeviceCapabilities {
  bool exposure_custom = false;
  bool wb_lockable = false;
  bool iso_lever = false;
  double min_iso = 0.0;
  double max_iso = 0.0;
  std::optional<double> converged_iso;
  std::optional<double> converged_exposure_s;
  std::optional<std::array<double, 3>> wb_gains;
};

// One read of the frame slot: the frame (a copy the caller owns), its metadata and its
// sequence number (1 for the first frame this object stored, then counting up).
struct FrameRead {
  cv::Mat frame;
  std::optional<FrameMetadata> metadata;
  std::uint64_t sequence = 0;
};

class MacCamera;

// The sample-buffer delegate of a capture session: converts every delivered buffer and
// stores it in its owner's slot. Never lets a failure out.
class _VideoDelegate : public standin::AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  // `capture_generation` tags the frames of the capture that made this delegate.
  static std::shared_ptr<_VideoDelegate> initWithOwner(MacCamera* owner, std::uint64_t capture_generation = 0);
  void captureOutput_didOutputSampleBuffer_fromConnection(standin::AVCaptureOutput* output,
                                                          const standin::CMSampleBufferRef& sampleBuffer,
                                                          standin::AVCaptureConnection* connection) override;
  MacCamera* owner = nullptr;

 private:
  std::uint64_t generation_ = 0;
};

class MacCamera {
 public:
  // Touches no device.
  MacCamera();
  // Stops a running capture; no callback runs after this returns.
  ~MacCamera();
  MacCamera(const MacCamera&) = delete;
  MacCamera& operator=(const MacCamera&) = delete;

  // Discovery and selection.
  std::map<int, std::string> list_devices();
  std::optional<int> cv2IndexFromAVFIndex(std::optional<int> avf_index);
  // Throws std::out_of_range("Invalid camera index").
  void select_device(int index);
  bool select_device_from_cv2_index(int cv2_index);
  std::vector<DeviceInfo> list_device_dicts();
  std::optional<int> get_cv2_index_from_uid(const std::optional<std::string>& unique_id);

  // Format, rate, exposure and white balance. Platform failures while the device is locked
  // reach the caller after the unlock.
  bool set_format(int width, int height, int fps);
  bool set_fps(int fps);
  bool set_auto_exposure(bool enabled);
  bool set_auto_white_balance(bool enabled);
  bool set_exposure(double seconds, double iso);
  // Locks the white balance at 6500 K, tint 0; the gains are not read.
  bool set_white_balance(double red_gain, double green_gain, double blue_gain);
  bool is_active_device_external();
  std::optional<DeviceCapabilities> active_device_capabilities();
  std::optional<alignkit::AlignedDict> get_current_settings();

  // Capture session and frame slot.
  bool start_capture();
  // Why the last start_capture failed, as the device put it for the user; empty when it
  // succeeded or the device gave no reason.
  const std::string& start_failure_reason() const { return _start_failure_reason; }
  void stop_capture();
  bool is_capturing();
  std::optional<cv::Mat> get_frame();
  std::optional<FrameMetadata> get_metadata();
  std::optional<std::pair<int, int>> get_latest_frame_dimensions();
  bool is_in_use_by_another_app();
  // Frame, metadata and sequence number in one read, only when the frame was delivered by the
  // capture started last and is newer than after_sequence; none otherwise (so a frame kept
  // from before a restart is never served as new).
  std::optional<FrameRead> get_new_frame(std::uint64_t after_sequence = 0);
  // Sequence number of the slot's frame; 0 before the first.
  std::uint64_t frame_sequence();

  // Stores the pair; the slot takes them over unchanged. Tagged with the current capture.
  void _set_latest_frame(cv::Mat frame_bgr, std::optional<FrameMetadata> metadata = std::nullopt);
  // The delegate's store, tagged with the capture that delivered the frame.
  void _store_frame(std::uint64_t capture_generation, cv::Mat frame_bgr, std::optional<FrameMetadata> metadata);

  std::vector<standin::AVCaptureDeviceRef> devices;
  standin::AVCaptureDeviceRef active_device;
  standin::AVCaptureSessionRef _session;
  standin::AVCaptureVideoDataOutputRef _output;
  std::shared_ptr<_VideoDelegate> _delegate;
  std::optional<int> _desired_width;
  std::optional<int> _desired_height;
  std::optional<int> _desired_fps;
  std::optional<standin::CMTime> _desired_frame_duration;

 private:
  std::mutex _lock;  // guards the slot below
  std::optional<cv::Mat> _latest_frame;
  std::optional<FrameMetadata> _latest_metadata;
  std::uint64_t _latest_sequence = 0;
  std::uint64_t _latest_generation = 0;
  std::atomic<std::uint64_t> _capture_generation{0};
  std::string _start_failure_reason;
};

}  // namespace kestrovia::platform::macos
