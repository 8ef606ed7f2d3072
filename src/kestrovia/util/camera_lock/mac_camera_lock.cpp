/*
 * Runs the external-webcam lock and restore on a MacCamera by wrapping it in a MacCameraExternal
 * and calling the overloads that take an ExternalCamera.
 */
#include "kestrovia/util/camera_lock/mac_camera_lock.h"

namespace kestrovia {

std::optional<std::string> MacCameraExternal::active_unique_id() {
  if (!camera_.active_device) return std::nullopt;
  return camera_.active_device->uniqueID();
}

void lock_external_camera(platform::macos::MacCamera& mac_camera, const CameraProfileEntry* camera_profile,
                          CaptureReport* capture_report, bool debug_mode, const LockEnvironment& env) {
  // The adapter only refers to mac_camera and lives for this call; its type selects the
  // ExternalCamera overload instead of this function again.
  MacCameraExternal camera(mac_camera);
  lock_external_camera(camera, camera_profile, capture_report, debug_mode, env);
}

bool restore_external_camera_auto(platform::macos::MacCamera& mac_camera, bool debug_mode,
                                  const LockEnvironment& env) {
  MacCameraExternal camera(mac_camera);
  return restore_external_camera_auto(camera, debug_mode, env);
}

}  // namespace kestrovia
