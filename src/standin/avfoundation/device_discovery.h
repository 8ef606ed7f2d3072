// Which capture devices this host has.
//
// KESTROVIA_STANDIN_CAMERAS lists them: entries separated by ';', each
// "name=<text>,uid=<text>,source=<uri>" with source "v4l2:<index>", "file:<path>" or
// "pattern:<w>x<h>@<fps>". A part without a known key continues the previous value, so a
// name may hold commas. Without the variable every V4L2 camera of /sys/class/video4linux is
// listed. The cameras that camera extensions of this host publish follow them. Tests
// replace the whole list with ScopedDeviceProvider.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standin/avfoundation/capture_device.h"

namespace standin {

struct CameraSourceEntry {
  std::string name;
  std::string uid;
  std::string source;
};

// Throws std::invalid_argument saying what is wrong with an entry (no source, an unknown
// scheme, an unknown key, two cameras with one uid, a pattern size or rate or a camera index
// that is malformed or out of range, with the range) and quoting at most the entry's first
// 40 bytes. Patterns: even sizes of 16 to 7680 x 16 to 4320, 1 to 240 frames a second.
std::vector<CameraSourceEntry> parse_camera_sources(const std::string& text);

// The cameras of this host as entries: the variable's, or the V4L2 cameras found.
std::vector<CameraSourceEntry> configured_camera_sources();

struct PatternSize {
  int width = 0;
  int height = 0;
  double fps = 0;
};

// The frame size and rate of a source "pattern:<w>x<h>@<fps>"; throws as
// parse_camera_sources does.
PatternSize pattern_size(const std::string& source);

// The video devices, in the configured order. The same entry yields the same device object
// from call to call.
std::vector<AVCaptureDeviceRef> devicesWithMediaType(const std::string& media_type);

// While alive, devicesWithMediaType returns what provider gives (which may throw).
class ScopedDeviceProvider {
 public:
  explicit ScopedDeviceProvider(std::function<std::vector<AVCaptureDeviceRef>()> provider);
  ~ScopedDeviceProvider();
  ScopedDeviceProvider(const ScopedDeviceProvider&) = delete;
  ScopedDeviceProvider& operator=(const ScopedDeviceProvider&) = delete;

 private:
  std::function<std::vector<AVCaptureDeviceRef>()> previous_;
};

}  // namespace standin
