// Shared set-up of the MacCamera tests: fake devices behind the device and camera-list
// providers, and a capture of standard output for the debug lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/fake_capture_device.h"
#include "standin/camera_list/camera_list.h"

namespace camera_test {

using kestrovia::platform::macos::MacCamera;
using standin::camera_list::CameraInfo;
using standin::FakeCaptureDevice;

class CameraTest : public ::testing::Test {
 protected:
  void TearDown() override { kestrovia::platform::macos::_debug_enabled = false; }

  std::shared_ptr<FakeCaptureDevice> add_device(const std::string& name, const std::string& uid) {
    auto d = std::make_shared<FakeCaptureDevice>(name, uid);
    devices_.push_back(d);
    return d;
  }
  void list_camera(int index, const std::string& path) { listed_.push_back({index, "listed", path}); }

  // A camera with one fake device, listed at capture index 0 and selected.
  std::shared_ptr<FakeCaptureDevice> selected_device(MacCamera& camera) {
    auto d = add_device("Fake Camera", "fake-0");
    list_camera(0, "fake-0");
    camera.list_devices();
    camera.select_device(0);
    d->clear_calls();
    return d;
  }

  std::vector<std::shared_ptr<FakeCaptureDevice>> devices_;
  std::vector<CameraInfo> listed_;
  int list_calls_ = 0;
  bool list_fails_ = false;

 private:
  standin::ScopedDeviceProvider device_provider_{[this] {
    return std::vector<standin::AVCaptureDeviceRef>(devices_.begin(), devices_.end());
  }};
  standin::camera_list::ScopedCameraListProvider list_provider_{[this](int) {
    ++list_calls_;
    if (list_fails_) throw std::runtime_error("camera listing failed");
    return listed_;
  }};
};

// Standard output of fn with the debug lines switched on or off, split into lines.
template <typename Fn>
std::vector<std::string> debug_lines(bool enabled, Fn&& fn) {
  kestrovia::platform::macos::_debug_enabled = enabled;
  ::testing::internal::CaptureStdout();
  fn();
  const std::string out = ::testing::internal::GetCapturedStdout();
  kestrovia::platform::macos::_debug_enabled = false;
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace camera_test
