// Camera-listing stand-in: the cameras a capture back end can open, each with its capture
// index, name and device path.
//
// On this host every back end lists the capture devices of the AVFoundation stand-in
// (KESTROVIA_STANDIN_CAMERAS, see standin/avfoundation/device_discovery.h) in their order:
// index = position, path = the device's uniqueID. Tests replace the list with
// ScopedCameraListProvider.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace standin::camera_list {

struct CameraInfo {
  int index = 0;
  std::string name;
  std::string path;
};

// Throws what reading the configuration throws.
std::vector<CameraInfo> list_cameras(int api_preference);

class ScopedCameraListProvider {
 public:
  explicit ScopedCameraListProvider(std::function<std::vector<CameraInfo>(int api_preference)> provider);
  ~ScopedCameraListProvider();
  ScopedCameraListProvider(const ScopedCameraListProvider&) = delete;
  ScopedCameraListProvider& operator=(const ScopedCameraListProvider&) = delete;

 private:
  std::function<std::vector<CameraInfo>(int)> previous_;
};

}  // namespace standin::camera_list
