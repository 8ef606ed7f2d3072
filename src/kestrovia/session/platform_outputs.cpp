/*
 * Supplies the opener that builds a new Windows camera sink on each call, or an empty function on
 * other systems.
 */
#include "kestrovia/session/platform_outputs.h"

#include <cstdio>
#include <mutex>

namespace kestrovia {

VirtualCameraOpener platform_virtual_camera(const Constants& constants) {
  // Calling an empty std::function throws, so the result must be tested before use.
  if (!constants.IS_WINDOWS) return nullptr;
  static std::once_flag said;
  std::call_once(said, [] {
    std::fputs("[Kestrovia] Using the Windows native virtual camera (no virtual-camera output library needed)\n",
               stdout);
    std::fflush(stdout);
  });
  return [](int width, int height, int fps) -> std::unique_ptr<VirtualCameraSink> {
    return std::make_unique<WindowsVirtualCameraSink>(width, height, fps);
  };
}

}  // namespace kestrovia
