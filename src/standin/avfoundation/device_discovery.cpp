/*
 * Decides which cameras are listed. A function installed by ScopedDeviceProvider replaces the
 * whole listing; otherwise the entries come from the KESTROVIA_STANDIN_CAMERAS text, or from the
 * V4L2 nodes when that variable is unset, and published cameras follow them. Entries from the text
 * are checked completely while being parsed, so make_device converts their parts without checking
 * again. Devices are cached between listings, and one mutex guards both caches and the provider.
 */
#include "standin/avfoundation/device_discovery.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "standin/avfoundation/quoted_prefix.h"
#include "standin/avfoundation/source_devices.h"
#include "textform/textform.h"

namespace standin {
namespace {

// Guards the three variables below. It is not recursive, so code that runs while it is held must
// not call devicesWithMediaType or create a ScopedDeviceProvider.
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

// Keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text gives one empty part. The
// callers deal with those.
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

// Signs, spaces and the empty string fail, so numbers read through this check are not negative.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Being noreturn, it lets callers use an optional straight after refusing the empty case.
[[noreturn]] void refuse(const std::string& why, const std::string& entry) {
  throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: " + why + " in entry " + quoted_prefix(entry));
}

// A whole number written in digits, or none; one too large for a long long counts as the
// largest long long, which is past every range here.
std::optional<long long> whole_number(const std::string& digits) {
  if (!all_digits(digits)) return std::nullopt;
  long long value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves value untouched on overflow, so without this line a number that is too large
  // would read as 0.
  if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  return value;
}

// A rate written "<digits>" or "<digits>.<digits>": its whole part and whether a digit other
// than 0 follows the point.
struct DecimalNumber {
  long long whole = 0;
  bool has_fraction = false;
};

// "29.97" gives 29 with a fraction, "30.00" gives 30 without one. "30." and ".5" are refused
// because digits are needed on both sides of the point.
std::optional<DecimalNumber> decimal_number(const std::string& text) {
  const auto dot = text.find('.');
  const std::optional<long long> whole = whole_number(text.substr(0, dot));
  if (!whole) return std::nullopt;
  if (dot == std::string::npos) return DecimalNumber{*whole, false};
  const std::string fraction = text.substr(dot + 1);
  if (!all_digits(fraction)) return std::nullopt;
  return DecimalNumber{*whole, fraction.find_first_not_of('0') != std::string::npos};
}

// low <= number <= high, judged on the digits: the nearest double of "240.00000000000000001"
// is 240.
bool within(const DecimalNumber& number, long long low, long long high) {
  // With high at 240, "240.0" passes and "240.5" fails, since a fraction counts only at the upper
  // end. With low at 1, "0.5" fails on its whole part.
  return number.whole >= low && (number.whole < high || (number.whole == high && !number.has_fraction));
}

constexpr int kPatternMinSide = 16, kPatternMaxWidth = 7680, kPatternMaxHeight = 4320;
constexpr int kPatternMinFps = 1, kPatternMaxFps = 240;
constexpr int kMaxV4l2Index = 999;

// "<w>x<h>@<fps>" with whole, even sizes and a decimal rate, each within its range; refuses
// the entry naming what is wrong.
PatternSize parse_pattern(const std::string& text, const std::string& entry) {
  const auto x = text.find('x');
  const auto at = text.find('@');
  std::optional<long long> width, height;
  std::optional<DecimalNumber> fps;
  // The x must come before the @. For "1280x720@30" they stand at 4 and 8, so the pieces are 4
  // characters from 0, 3 characters from 5, and the rest from 9.
  if (x != std::string::npos && at != std::string::npos && at > x) {
    width = whole_number(text.substr(0, x));
    height = whole_number(text.substr(x + 1, at - x - 1));
    fps = decimal_number(text.substr(at + 1));
  }
  // Past this line all three optionals hold a value.
  if (!width || !height || !fps) refuse("pattern: needs <width>x<height>@<fps> (as in pattern:1280x720@30)", entry);
  // Takes the written digits as well as the value, so that the message shows what was typed even
  // where the number was capped at the largest long long.
  const auto check_side = [&](const char* what, const std::string& digits, long long value, int max) {
    if (value < kPatternMinSide || value > max || value % 2) {
      refuse(std::string("pattern ") + what + " " + quoted_prefix(digits) + " is out of range: an even number from " +
                 std::to_string(kPatternMinSide) + " to " + std::to_string(max),
             entry);
    }
  };
  check_side("width", text.substr(0, x), *width, kPatternMaxWidth);
  check_side("height", text.substr(x + 1, at - x - 1), *height, kPatternMaxHeight);
  if (!within(*fps, kPatternMinFps, kPatternMaxFps)) {
    refuse("pattern rate " + quoted_prefix(text.substr(at + 1)) + " is out of range: " + std::to_string(kPatternMinFps) +
               " to " + std::to_string(kPatternMaxFps) + " frames a second",
           entry);
  }
  // Digits within the range always make a double.
  const double rate = *textform::to_double(text.substr(at + 1));
  // The casts cannot overflow, as both sides were checked against their maximum above.
  return PatternSize{static_cast<int>(*width), static_cast<int>(*height), rate};
}

// Throws for a source that make_device could not use. rfind with position 0 looks only at the
// start of the text, so it works as a prefix test.
void check_source(const std::string& entry, const std::string& source) {
  if (source.rfind("file:", 0) == 0) {
    if (source.size() == 5) refuse("file: needs a path", entry);
  } else if (source.rfind("v4l2:", 0) == 0) {
    const std::optional<long long> index = whole_number(source.substr(5));
    if (!index) refuse("v4l2: needs a camera index (as in v4l2:0)", entry);
    // This limit also keeps the later std::stoi in make_device within the range of an int.
    if (*index > kMaxV4l2Index) {
      refuse("v4l2 camera index " + quoted_prefix(source.substr(5)) + " is out of range: 0 to " +
                 std::to_string(kMaxV4l2Index),
             entry);
    }
  } else if (source.rfind("pattern:", 0) == 0) {
    // Only the check matters here; the size is parsed again when the device is made.
    parse_pattern(source.substr(8), entry);
  } else {
    refuse("unknown source " + quoted_prefix(source) + " (not v4l2:, file: or pattern:)", entry);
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

// Expects a source that check_source accepted or v4l2_cameras built. What is neither a file nor a
// pattern is therefore taken as "v4l2:" plus digits, and "v4l2:2" opens index 2.
AVCaptureDeviceRef make_device(const CameraSourceEntry& e) {
  if (e.source.rfind("file:", 0) == 0)
    return std::make_shared<FileSourceDevice>(
        identity_of(e, "Video File", kTransportTypeVirtual, AVCaptureDeviceTypeBuiltInWideAngleCamera), e.source.substr(5));
  if (e.source.rfind("pattern:", 0) == 0) {
    const PatternSize size = pattern_size(e.source);  // checked when the entry was read
    return std::make_shared<PatternSourceDevice>(
        identity_of(e, "Test Pattern", kTransportTypeVirtual, AVCaptureDeviceTypeBuiltInWideAngleCamera), size.width,
        size.height, size.fps);
  }
  return std::make_shared<V4l2SourceDevice>(
      identity_of(e, "V4L2 Camera", kTransportTypeUSB, *lookup_device_type_constant("AVCaptureDeviceTypeExternal")),
      std::stoi(e.source.substr(5)));
}

std::vector<CameraSourceEntry> v4l2_cameras() {
  std::vector<CameraSourceEntry> found;
  const std::filesystem::path root = "/sys/class/video4linux";
  std::error_code ec;
  // The error_code form returns false instead of throwing, so a machine without this folder simply
  // has no cameras.
  if (!std::filesystem::is_directory(root, ec)) return found;
  std::vector<int> indices;
  for (const auto& d : std::filesystem::directory_iterator(root, ec)) {
    const std::string n = d.path().filename().string();
    if (n.rfind("video", 0) != 0) continue;
    // Only a camera's first node captures; the others carry metadata.
    std::ifstream index_file(d.path() / "index");
    int node_index = 0;
    // A node is skipped only if its index was read and is not 0; one without a readable index file
    // is kept.
    if (index_file >> node_index && node_index != 0) continue;
    // std::stoi throws when no number follows "video", and such a node is left out.
    try {
      indices.push_back(std::stoi(n.substr(5)));
    } catch (const std::exception&) {
    }
  }
  // Directory order is unspecified. Sorting the numbers keeps the listing stable and puts 2 before
  // 10, which sorting names would not.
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

// Reads entries separated by semicolons, skipping blank ones. The first bad entry throws, so the
// caller gets either the full list or nothing.
std::vector<CameraSourceEntry> parse_camera_sources(const std::string& text) {
  std::vector<CameraSourceEntry> entries;
  std::set<std::string> uids;
  for (const std::string& raw : split(text, ';')) {
    const std::string entry = trim(raw);
    if (entry.empty()) continue;
    CameraSourceEntry e;
    // The field that was set last. A comma may belong to a value, so a part without a known key is
    // joined back to that field: "name=Desk, left,source=v4l2:0" gives the name "Desk, left". Only
    // an entry's first part can be refused for its key.
    std::string* last = nullptr;
    for (const std::string& part : split(entry, ',')) {
      // Splits at the first equals sign only, so a path may contain more of them.
      const auto eq = part.find('=');
      const std::string key = eq == std::string::npos ? "" : trim(part.substr(0, eq));
      std::string* target = key == "name" ? &e.name : key == "uid" ? &e.uid : key == "source" ? &e.source : nullptr;
      if (target) {
        *target = trim(part.substr(eq + 1));
        last = target;
      } else if (last) {
        *last += "," + part;
      } else {
        refuse(key.empty() ? std::string("the entry does not begin with name=, uid= or source=")
                           : "unknown key " + quoted_prefix(key) + " (the keys are name, uid and source)",
               entry);
      }
    }
    if (e.source.empty()) refuse("no source=", entry);
    check_source(entry, e.source);
    // The source stands in for a missing uid, so two entries with the same source and no uid
    // collide in the check below.
    if (e.uid.empty()) e.uid = e.source;
    if (e.name.empty()) e.name = e.source;
    if (!uids.insert(e.uid).second)
      throw std::invalid_argument("KESTROVIA_STANDIN_CAMERAS: uid " + quoted_prefix(e.uid) + " is used twice");
    entries.push_back(e);
  }
  return entries;
}

// The source must begin with "pattern:", whose 8 characters are cut off unchecked.
PatternSize pattern_size(const std::string& source) { return parse_pattern(source.substr(8), source); }

std::vector<CameraSourceEntry> configured_camera_sources() {
  const char* text = std::getenv("KESTROVIA_STANDIN_CAMERAS");
  // Only an unset variable leads to the V4L2 nodes; one that is set but blank gives an empty list.
  if (!text) return v4l2_cameras();
  return parse_camera_sources(text);
}

std::vector<AVCaptureDeviceRef> devicesWithMediaType(const std::string& media_type) {
  std::function<std::vector<AVCaptureDeviceRef>()> provider;
  {
    // The provider is copied and then called without the lock, so it may itself call
    // devicesWithMediaType without blocking on the mutex.
    std::lock_guard lock(g_mutex);
    provider = g_provider;
  }
  if (provider) return media_type == AVMediaTypeVideo ? provider() : std::vector<AVCaptureDeviceRef>{};
  if (media_type != AVMediaTypeVideo) return {};
  std::vector<AVCaptureDeviceRef> devices;
  // Held until the end, so two threads listing at once cannot make two devices for the same entry.
  std::lock_guard lock(g_mutex);
  for (const auto& e : configured_camera_sources()) {
    // Name, uid and source together form the key, so an entry changed in one of them gets a new
    // device. The line breaks keep "ab" + "c" apart from "a" + "bc".
    const std::string key = e.name + '\n' + e.uid + '\n' + e.source;
    auto& device = g_devices[key];
    // The lookup above inserts a null reference for a new key. If make_device throws, that null
    // stays and the next listing tries again.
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
    // Matched by device ID alone: a camera that stays listed keeps its first device object, even
    // if its other details have changed.
    auto found = g_published.find(info.deviceID);
    auto device = found != g_published.end() ? found->second : std::make_shared<PublishedSourceDevice>(info);
    still_published[info.deviceID] = device;
    devices.push_back(device);
  }
  // Replacing the map drops the cameras that are gone, so one that returns after a listing without
  // it gets a new device.
  g_published = std::move(still_published);
  return devices;
}

// Keeps the provider it replaces, so scopes can nest.
ScopedDeviceProvider::ScopedDeviceProvider(std::function<std::vector<AVCaptureDeviceRef>()> provider) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_provider);
  g_provider = std::move(provider);
}

// Puts back the provider saved at construction. Nested scopes must end in reverse order, or an
// outer one's provider would be replaced too early and an ended one could come back.
ScopedDeviceProvider::~ScopedDeviceProvider() {
  std::lock_guard lock(g_mutex);
  g_provider = std::move(previous_);
}

}  // namespace standin
