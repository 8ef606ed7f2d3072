// The external-webcam lock for the capture stage's MacCamera.
#pragma once

#include <optional>
#include <string>

#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "kestrovia/util/camera_lock/external_camera_lock.h"

namespace kestrovia {

// MacCamera as the lock sees it: its active device's external test and uniqueID, and its
// newest frame.
class MacCameraExternal : public ExternalCamera {
 public:
  explicit MacCameraExternal(platform::macos::MacCamera& camera) : camera_(camera) {}
  bool is_active_device_external() override { return camera_.is_active_device_external(); }
  std::optional<std::string> active_unique_id() override;
  std::optional<cv::Mat> get_frame() override { return camera_.get_frame(); }

 private:
  platform::macos::MacCamera& camera_;
};

void lock_external_camera(platform::macos::MacCamera& mac_camera, const CameraProfileEntry* camera_profile = nullptr,
                          CaptureReport* capture_report = nullptr, bool debug_mode = false,
                          const LockEnvironment& env = {});

bool restore_external_camera_auto(platform::macos::MacCamera& mac_camera, bool debug_mode = false,
                                  const LockEnvironment& env = {});

}  // namespace kestrovia
