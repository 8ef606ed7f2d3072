// Freezing an external USB webcam's exposure, gain and white balance through its UVC
// controls once its automatic exposure has settled, brightening a dark face region, and
// handing the camera back to automatic exposure and white balance at the end of a session.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"
#include "kestrovia/platform/macos/uvc_control/uvc_control.h"
#include "kestrovia/util/camera_lock/capture_report.h"

namespace kestrovia {

// Centre region as fractions: top row, bottom row (of the height), left, right column.
constexpr std::array<double, 4> _EXPOSURE_CENTER_CROP{0.25, 0.72, 0.34, 0.66};
constexpr double _EXPOSURE_TARGET_BRIGHTNESS = 130.0;
constexpr int _EXPOSURE_ABS_MIN = 20;   // exposure floor, in 100 us
constexpr int _EXPOSURE_ABS_MAX = 500;  // highest exposure the boost sets
constexpr int _EXPOSURE_BOOST_MAX_STEPS = 4;
constexpr double _FACE_DARK_WARN_THRESHOLD = 100.0;
constexpr double _BACKLIGHT_GAP = 30.0;
constexpr double _BACKLIGHT_SEVERE_GAP = 45.0;

// What the lock needs of the streaming camera.
class ExternalCamera {
 public:
  virtual ~ExternalCamera() = default;
  virtual bool is_active_device_external() = 0;
  // The active device's uniqueID, or none without an active device.
  virtual std::optional<std::string> active_unique_id() = 0;
  // A copy of the newest BGR frame, or none.
  virtual std::optional<cv::Mat> get_frame() = 0;
};

// How the lock waits, reaches the USB frameworks, reads settings and prints.
struct LockEnvironment {
  std::function<void(double seconds)> sleep;  // empty: the thread sleeps
  platform::macos::uvc_control::Bindings bindings = platform::macos::uvc_control::module_bindings();
  const Constants* constants = nullptr;  // null: Constants::get()
  std::ostream* out = nullptr;           // null: standard output
};

// Mean of all channel values in the centre region over n frames, about 0.04 s apart; none
// when no frame gave a value.
std::optional<double> _sample_center_brightness(ExternalCamera& camera, int n = 5, const LockEnvironment& env = {});

// The warning of the brightness check after the lock, or none.
std::optional<std::string> brightness_warning(std::optional<double> center_brightness,
                                              std::optional<double> full_brightness, bool full_frame_sampled);

// Locks the external webcam's exposure, gain (at most the profile's gain_cap; without a
// profile Constants::WINDOWS_GAIN_CAP) and white balance; fills `capture_report` when the lock
// ran to the end. Does nothing on other systems or for a built-in camera; leaves automatic
// exposure on when the webcam's controls cannot be opened. An exception after the controls
// were opened (a value that does not fit a control) restores automatic exposure and white
// balance, closes the controls and passes on.
void lock_external_camera(ExternalCamera& camera, const CameraProfileEntry* camera_profile = nullptr,
                          CaptureReport* capture_report = nullptr, bool debug_mode = false,
                          const LockEnvironment& env = {});

// Gives an external webcam automatic exposure and white balance back, so that other
// applications do not inherit the locked values. True when both were restored.
bool restore_external_camera_auto(ExternalCamera& camera, bool debug_mode = false, const LockEnvironment& env = {});

}  // namespace kestrovia
