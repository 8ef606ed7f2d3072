// Preparing a freshly opened camera for measurement: the capture format, and on Windows the
// exposure warm-up and lock with its read-back checks; restoring the camera's defaults.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "constants.h"
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "kestrovia/util/camera_lock/capture_report.h"
#include "standin/opencv_capture/video_capture.h"

namespace kestrovia {

// Clock, waits, settings and output of the set-up. Empty members: the steady clock in
// seconds, a sleep of the thread, Constants::get(), standard output.
struct CameraSetupEnvironment {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  const Constants* constants = nullptr;
  std::ostream* out = nullptr;

  double time() const;
  void wait(double seconds) const;
  const Constants& settings() const { return constants ? *constants : Constants::get(); }
  std::ostream& output() const;
};

// Fixed values of the Windows exposure lock.
constexpr double AUTO_EXPOSURE_ON = 0.75;
constexpr double DISABLE_AUTO_EXPOSURE = 0.25;
constexpr double AUTO_WB_ON = 1;
constexpr double DISABLE_AUTO_WB = 0;
constexpr double _BRIGHTNESS_NEUTRAL = 128.0;
constexpr double _BRIGHTNESS_WARN_THRESHOLD = 80.0;
constexpr double _GAIN_WARN_THRESHOLD = 70.0;

// Windows: negotiates MJPG at CAM_WIDTH x CAM_HEIGHT with a hardware rate of 30 (60 above
// 30 fps), then warms up and locks exposure, gain and white balance and fills the report.
// macOS: std::invalid_argument ("configure_camera() - Expected MacCamera instance on
// macOS"). Elsewhere: std::runtime_error("configure_camera() - Unsupported platform").
// Errors of the camera pass unchanged; a width, height or rate reading that is not a finite
// number in range fails with std::runtime_error before any conversion.
standin::VideoCapture& configure_camera(standin::VideoCapture& camera, bool debug_mode = false,
                                        const std::optional<CameraProfile>& camera_profile = std::nullopt,
                                        CaptureReport* capture_report = nullptr,
                                        const CameraSetupEnvironment& env = {});

// macOS: format CAM_WIDTH x CAM_HEIGHT at CAM_FPS, continuous automatic exposure and white
// balance; profile and report are not used. On Windows std::invalid_argument; elsewhere the
// unsupported-platform error.
platform::macos::MacCamera& configure_camera(platform::macos::MacCamera& camera, bool debug_mode = false,
                                             const std::optional<CameraProfile>& camera_profile = std::nullopt,
                                             CaptureReport* capture_report = nullptr,
                                             const CameraSetupEnvironment& env = {});

// Automatic exposure and white balance back on, frame rate 30; camera errors pass.
void restore_camera_defaults(standin::VideoCapture& camera, bool debug_mode = false, std::ostream* out = nullptr);

// The four characters (codes 0 to 255, lowest byte first) of a FOURCC reading; "????" for
// none, NaN or an infinite reading.
std::string _fourcc_to_string(std::optional<double> value);

// The text of a FOURCC in single quotes, unprintable characters escaped as "\x00".
std::string quoted_fourcc(const std::string& fourcc);

// |readback - written| <= absolute + relative * |written|; a non-number never matches.
bool readback_matches(double written, double readback, double relative, double absolute);

}  // namespace kestrovia
