#include "standin/avfoundation/device_discovery.h"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "standin/avfoundation/source_devices.h"

namespace standin {
namespace {

std::mutex g_mutex;
std::function<std::vector<AVCaptureDeviceRef>()> g_provider;
// Devices made from configuration entries, kept so that repeated listings return the same
// objects.
std::map<std::string, AVCaptureDeviceRef> g_devices;
// Devices of the published cameras, by device ID; a camera that is no longer published is
// dropped.
std::map<std::string, AVCaptureDeviceRef> g_published;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool all_digits(const std::string& s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<w>x<h>@<fps>" with whole sizes and a decimal rate.
bool parse_pattern(const std::string& text, int& width, int& height, double& fps) {
  const auto x = text.find('x');
  const auto at = text.find('@');
  if (x == std::string::npos || at == std::string::npos || at < x) return false;
  const std::string w = text.substr(0, x), h = text.substr(x + 1, at - x - 1), r = text.substr(at + 1);
  if (!all_digits(w, 1, 5) || !all_digits(h, 1, 5)) return false;
  const auto dot = r.find('.');
  if (!all_digits(r.substr(0, dot), 1, 3)) return false;
  if (dot != std::string::npos && !all_digits(r.substr(dot + 1), 1, 6)) return false;
  width = std::stoi(w);
  height = std::stoi(h);
  fps = std::stod(r);
  return true;
}

void check_source(const std::string& entry, const std::string& source) {
  auto bad = [&](const std::string& why) {
    throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: " + why + " in entry '" + entry + "'");
  };
  if (source.rfind("file:", 0) == 0) {
    if (source.size() == 5) bad("file: needs a path");
  } else if (source.rfind("v4l2:", 0) == 0) {
    if (!all_digits(source.substr(5), 1, 3)) bad("v4l2: needs a camera index");
  } else if (source.rfind("pattern:", 0) == 0) {
    int w = 0, h = 0;
    double fps = 0;
    if (!parse_pattern(source.substr(8), w, h, fps)) bad("pattern: needs <width>x<height>@<fps>");
    if (w < 16 || h < 16 || w > 7680 || h > 4320 || w % 2 || h % 2) bad("pattern size out of range");
    if (!(fps >= 1 && fps <= 240)) bad("pattern rate out of range");
  } else {
    bad("unknown source '" + source + "'");
  }
}

DeviceProperties identity_of(const CameraSourceEntry& e, const std::string& model, std::int32_t transport,
                             const std::string& type) {
  DeviceProperties p;
  p.localizedName = e.name;
  p.uniqueID = e.uid;
  p.modelID = model;
  p.transportType = transport;
  p.deviceType = type;
  return p;
}

AVCaptureDeviceRef make_device(const CameraSourceEntry& e) {
  if (e.source.rfind("file:", 0) == 0)
    return std::make_shared<FileSourceDevice>(
        identity_of(e, "Video File", kTransportTypeVirtual, AVCaptureDeviceTypeBuiltInWideAngleCamera), e.source.substr(5));
  if (e.source.rfind("pattern:", 0) == 0) {
    int w = 0, h = 0;
    double fps = 0;
    parse_pattern(e.source.substr(8), w, h, fps);  // checked when the entry was read
    return std::make_shared<PatternSourceDevice>(
        identity_of(e, "Test Pattern", kTransportTypeVirtual, AVCaptureDeviceTypeBuiltInWideAngleCamera), w, h, fps);
  }
  return std::make_shared<V4l2SourceDevice>(
      identity_of(e, "V4L2 Camera", kTransportTypeUSB, *lookup_device_type_constant("AVCaptureDeviceTypeExternal")),
      std::stoi(e.source.substr(5)));
}

std::vector<CameraSourceEntry> v4l2_cameras() {
  std::vector<CameraSourceEntry> found;
  const std::filesystem::path root = "/sys/class/video4linux";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return found;
  std::vector<int> indices;
  for (const auto& d : std::filesystem::directory_iterator(root, ec)) {
    const std::string n = d.path().filename().string();
    if (n.rfind("video", 0) != 0) continue;
    // Only a camera's first node captures; the others carry metadata.
    std::ifstream index_file(d.path() / "index");
    int node_index = 0;
    if (index_file >> node_index && node_index != 0) continue;
    try {
      indices.push_back(std::stoi(n.substr(5)));
    } catch (const std::exception&) {
    }
  }
  std::sort(indices.begin(), indices.end());
  for (int i : indices) {
    std::ifstream name_file(root / ("video" + std::to_string(i)) / "name");
    std::string name;
    std::getline(name_file, name);
    if (name.empty()) name = "Camera " + std::to_string(i);
    found.push_back({name, "v4l2:" + std::to_string(i), "v4l2:" + std::to_string(i)});
  }
  return found;
}

}  // namespace

std::vector<CameraSourceEntry> parse_camera_sources(const std::string& text) {
  std::vector<CameraSourceEntry> entries;
  std::set<std::string> uids;
  for (const std::string& raw : split(text, ';')) {
    const std::string entry = trim(raw);
    if (entry.empty()) continue;
    CameraSourceEntry e;
    std::string* last = nullptr;
    for (const std::string& part : split(entry, ',')) {
      const auto eq = part.find('=');
      const std::string key = eq == std::string::npos ? "" : trim(part.substr(0, eq));
      std::string* target = key == "name" ? &e.name : key == "uid" ? &e.uid : key == "source" ? &e.source : nullptr;
      if (target) {
        *target = trim(part.substr(eq + 1));
        last = target;
      } else if (last) {
        *last += "," + part;
      } else {
        throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: unknown key in entry '" + entry + "'");
      }
    }
    if (e.source.empty()) throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: no source in entry '" + entry + "'");
    check_source(entry, e.source);
    if (e.uid.empty()) e.uid = e.source;
    if (e.name.empty()) e.name = e.source;
    if (!uids.insert(e.uid).second)
      throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: uid '" + e.uid + "' is used twice");
    entries.push_back(e);
  }
  return entries;
}

std::vector<CameraSourceEntry> configured_camera_sources() {
  const char* text = std::getenv("KESTROVIA_STANDIN_CAMERAS");
  if (!text) return v4l2_cameras();
  return parse_camera_sources(text);
}

std::vector<AVCaptureDeviceRef> devicesWithMediaType(const std::string& media_type) {
  std::function<std::vector<AVCaptureDeviceRef>()> provider;
  {
    std::lock_guard lock(g_mutex);
    provider = g_provider;
  }
  if (provider) return media_type == AVMediaTypeVideo ? provider() : std::vector<AVCaptureDeviceRef>{};
  if (media_type != AVMediaTypeVideo) return {};
  std::vector<AVCaptureDeviceRef> devices;
  std::lock_guard lock(g_mutex);
  for (const auto& e : configured_camera_sources()) {
    const std::string key = e.name + '\n' + e.uid + '\n' + e.source;
    auto& device = g_devices[key];
    if (!device) device = make_device(e);
    devices.push_back(device);
  }
  std::vector<cmio::PublishedCameraInfo> published;
  try {
    published = cmio::publishedCameras();
  } catch (const std::exception&) {
    // Without a usable runtime folder no published camera can be seen.
  }
  std::map<std::string, AVCaptureDeviceRef> still_published;
  for (const auto& info : published) {
    auto found = g_published.find(info.deviceID);
    auto device = found != g_published.end() ? found->second : std::make_shared<PublishedSourceDevice>(info);
    still_published[info.deviceID] = device;
    devices.push_back(device);
  }
  g_published = std::move(still_published);
  return devices;
}

ScopedDeviceProvider::ScopedDeviceProvider(std::function<std::vector<AVCaptureDeviceRef>()> provider) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_provider);
  g_provider = std::move(provider);
}

ScopedDeviceProvider::~ScopedDeviceProvider() {
  std::lock_guard lock(g_mutex);
  g_provider = std::move(previous_);
}

}  // namespace standin
