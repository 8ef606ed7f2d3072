/*
 * Lists the selectable cameras on Windows by numbering the DirectShow devices and dropping blocked
 * ones, and separately opens, configures and releases device 0. The listing without a stream
 * argument forwards to the other with standard output.
 */
#include "kestrovia/util/camera_setup/camera_listing.h"

#include <iostream>
#include <stdexcept>

#include <opencv2/videoio.hpp>

#include "kestrovia/util/camera_setup/camera_profile.h"
#include "kestrovia/util/camera_setup/configure_camera.h"
#include "standin/camera_list/camera_list.h"
#include "standin/opencv_capture/video_capture.h"

namespace kestrovia {

std::map<int, std::string> get_available_cameras(int max_cameras, const Constants& constants) {
  return get_available_cameras(max_cameras, constants, std::cout);
}

std::map<int, std::string> get_available_cameras(int, const Constants& constants, std::ostream& out) {
  if (constants.IS_WINDOWS) {
    out << "main.get_available_cameras() - Detected Windows" << std::endl;
    std::map<int, std::string> cameras;
    int position = 0;
    // Numbers are given before filtering, so they still match the enumeration: of three devices
    // with the second blocked, keys 0 and 2 remain.
    for (const auto& device : standin::camera_list::list_cameras(cv::CAP_DSHOW)) cameras.emplace(position++, device.name);
    return filter_blocked_camera_dict(cameras, constants);
  }
  if (constants.IS_MACOS) return {};
  // resolve_camera_profile catches this and goes on with an empty camera name.
  throw std::runtime_error("util.get_available_cameras() - Error: Unsupported platform -> cannot list cameras");
}

void initialize_camera(bool debug_mode, const Constants& constants) {
  if (debug_mode) std::cout << "[Video Capture] Initializing Camera" << std::endl;
  standin::VideoCaptureRef camera = standin::open_video_capture(0, std::nullopt);
  CameraSetupEnvironment env;
  env.constants = &constants;
  configure_camera(*camera, false, std::nullopt, nullptr, env);
  if (!camera->isOpened() && debug_mode) std::cout << "[Video Capture] Could not open video capture." << std::endl;
  camera->release();
}

}  // namespace kestrovia
