/*
 * Answers a camera listing from the installed provider, or, when there is none, from the
 * configured sources, numbered from 0 in their order.
 */
#include "standin/camera_list/camera_list.h"

#include <mutex>

#include "standin/avfoundation/device_discovery.h"

namespace standin::camera_list {
namespace {

std::mutex g_mutex;
std::function<std::vector<CameraInfo>(int)> g_provider;

}  // namespace

std::vector<CameraInfo> list_cameras(int api_preference) {
  std::function<std::vector<CameraInfo>(int)> provider;
  {
    // The copy lets the provider run without g_mutex held, so it may itself install another
    // provider.
    std::lock_guard lock(g_mutex);
    provider = g_provider;
  }
  if (provider) return provider(api_preference);
  std::vector<CameraInfo> cameras;
  int index = 0;
  for (const auto& entry : configured_camera_sources()) cameras.push_back({index++, entry.name, entry.uid});
  return cameras;
}

ScopedCameraListProvider::ScopedCameraListProvider(std::function<std::vector<CameraInfo>(int)> provider) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_provider);
  g_provider = std::move(provider);
}

ScopedCameraListProvider::~ScopedCameraListProvider() {
  std::lock_guard lock(g_mutex);
  // Nested scopes must end in reverse order for the right provider to come back.
  g_provider = std::move(previous_);
}

}  // namespace standin::camera_list
