/*
 * Picks a camera profile by looking for the table's keys inside the camera's name, and filters out
 * cameras that must not be used as input. resolve_camera_profile turns the session's source into a
 * name, through the device list on macOS or get_available_cameras elsewhere, and _match_profile
 * searches the table with it. Both sides of that search go through normalize_camera_name, so case
 * and outer spaces do not matter. A name that cannot be read becomes empty: macOS then yields no
 * profile, other systems still search the table.
 */
#include "kestrovia/util/camera_setup/camera_profile.h"

#include <exception>
#include <iostream>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/stringoptions.h>

#include "kestrovia/util/camera_setup/camera_listing.h"
#include "textform/textform.h"

namespace kestrovia {
namespace {

// Python's str.strip(): the white space of str.isspace().
bool is_python_space(UChar32 c) {
  // The Unicode White_Space property leaves out the separators U+001C to U+001F, which Python's
  // isspace() accepts, so they are added by hand.
  return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

std::string quoted_source(const CameraSource& source) {
  if (const auto* text = std::get_if<std::string>(&source)) return textform::repr(*text);
  if (const auto* index = std::get_if<long long>(&source)) return std::to_string(*index);
  return "None";
}

// Expects a normalized name, because the keywords are lower case. An empty name contains none of
// them and therefore gives no profile instead of the DEFAULT row.
std::optional<CameraProfile> mac_profile_for(const std::string& name, const CameraProfileMap& profiles,
                                             std::ostream& out) {
  bool is_external = false;
  for (const char* keyword : {"brio", "logitech", "webcam"}) {
    if (name.find(keyword) != std::string::npos) is_external = true;
  }
  if (!is_external) {
    out << "resolve_camera_profile() - Mac camera " << textform::repr(name) << " not external -> no profile" << std::endl;
    return std::nullopt;
  }
  return _match_profile(name, profiles, "gain_cap", out);
}

}  // namespace

std::string normalize_camera_name(const std::optional<std::string>& name) {
  if (!name) return "";
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(*name);
  // Both ends are UTF-16 offsets moved by whole code points, so a surrogate pair is never split. A
  // name of white space only ends with start equal to end and becomes empty.
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && is_python_space(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start && is_python_space(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
  icu::UnicodeString trimmed(text, start, end - start);
  // Full folding goes further than lower case: "ß" becomes "ss", so "Straße" and "STRASSE" give
  // the same text.
  trimmed.foldCase(U_FOLD_CASE_DEFAULT);
  std::string folded;
  trimmed.toUTF8String(folded);
  return folded;
}

// The name must already be normalized; only the keys are folded here. A key "Brio" is found in
// "logitech brio", and with several fitting keys the table's order decides. cap_key is just the
// label in the printed line.
CameraProfile _match_profile(const std::string& name, const CameraProfileMap& profiles, const std::string& cap_key,
                             std::ostream& out) {
  for (const auto& [key, row] : profiles) {
    if (key == "DEFAULT") continue;
    if (name.find(normalize_camera_name(key)) != std::string::npos) {
      out << "resolve_camera_profile() - camera " << textform::repr(name) << " -> profile " << textform::repr(key)
          << " (" << cap_key << "=" << textform::str(row.gain_cap) << ")" << std::endl;
      return CameraProfile{row.gain_cap, row.face_red_low, row.face_red_high, key};
    }
  }
  out << "resolve_camera_profile() - camera " << textform::repr(name) << " unrecognized -> DEFAULT profile" << std::endl;
  // The fall-back row needs its own pass, since the first one skips it wherever it stands in the
  // table.
  for (const auto& [key, row] : profiles) {
    if (key == "DEFAULT") return CameraProfile{row.gain_cap, row.face_red_low, row.face_red_high, "DEFAULT"};
  }
  throw std::out_of_range("resolve_camera_profile() - the profile table has no DEFAULT row");
}

// A failure while reading the devices is printed and leaves the name empty, which ends in no
// profile rather than an exception.
std::optional<CameraProfile> _resolve_mac_profile(const CameraSource& camera_source, const Constants& constants,
                                                  std::ostream& out) {
  const CameraProfileMap& profiles = constants.MACOS_CAMERA_PROFILES;
  if (profiles.empty()) return std::nullopt;
  std::string name;
  try {
    platform::macos::MacCamera camera;
    const std::vector<platform::macos::DeviceInfo> devices = camera.list_device_dicts();
    const platform::macos::DeviceInfo* match = nullptr;
    if (const auto* uid = std::get_if<std::string>(&camera_source)) {
      for (const auto& device : devices) {
        if (device.uniqueID == *uid) {
          match = &device;
          break;
        }
      }
    } else if (const auto* index = std::get_if<long long>(&camera_source)) {
      for (const auto& device : devices) {
        if (device.cv2Index && *device.cv2Index == *index) {
          match = &device;
          break;
        }
      }
      // When no device carries the wanted cv2Index, the index is used as a position in the list,
      // so 1 picks the second device. Negative values are refused before the cast, which would
      // turn them into huge positions.
      if (!match && *index >= 0 && static_cast<std::size_t>(*index) < devices.size()) {
        match = &devices[static_cast<std::size_t>(*index)];
      }
    }
    // match points into devices, which ends with the try block, so the name is taken out here.
    if (match) name = normalize_camera_name(match->name);
  } catch (const std::exception& error) {
    out << "resolve_camera_profile() - could not read Mac camera name for " << quoted_source(camera_source) << ": "
        << error.what() << std::endl;
  }
  return mac_profile_for(name, profiles, out);
}

std::optional<CameraProfile> resolve_camera_profile(const CameraSource& camera_index, const Constants& constants) {
  return resolve_camera_profile(camera_index, constants, std::cout);
}

std::optional<CameraProfile> resolve_camera_profile(const CameraSource& camera_index, const Constants& constants,
                                                    std::ostream& out) {
  if (constants.IS_MACOS) return _resolve_mac_profile(camera_index, constants, out);
  const CameraProfileMap& profiles = constants.WINDOWS_CAMERA_PROFILES;
  if (profiles.empty()) return std::nullopt;
  std::string name;
  try {
    // Blocked cameras are already gone from this list, so the index of one finds no name and is
    // treated like an unknown camera.
    const std::map<int, std::string> cams = get_available_cameras(10, constants, out);
    if (const auto* index = std::get_if<long long>(&camera_index)) {
      const auto entry = cams.find(static_cast<int>(*index));
      // Comparing the key with the full index undoes a narrowing cast: 4294967296 would become 0
      // as an int and otherwise pick the first camera.
      if (entry != cams.end() && static_cast<long long>(entry->first) == *index) name = normalize_camera_name(entry->second);
    }
  } catch (const std::exception& error) {
    const std::string shown = std::holds_alternative<std::string>(camera_index)
                                  ? std::get<std::string>(camera_index)
                                  : quoted_source(camera_index);
    out << "resolve_camera_profile() - could not read camera name for index " << shown << ": " << error.what()
        << std::endl;
  }
  return _match_profile(name, profiles, "gain_cap", out);
}

// Only the camera's name is normalized. Entries of BLOCKED_INPUT_CAMERAS are compared as they
// stand, so they must be written in folded form, and an empty entry would block every camera.
bool is_blocked_input_camera(const std::optional<std::string>& name, const Constants& constants) {
  const std::string normalized_name = normalize_camera_name(name);
  for (const std::string& blocked_name : constants.BLOCKED_INPUT_CAMERAS) {
    if (normalized_name.find(blocked_name) != std::string::npos) return true;
  }
  return false;
}

std::map<int, std::string> filter_blocked_camera_dict(const std::map<int, std::string>& camera_dict,
                                                      const Constants& constants) {
  std::map<int, std::string> kept;
  for (const auto& [index, name] : camera_dict) {
    if (!is_blocked_input_camera(name, constants)) kept.emplace(index, name);
  }
  return kept;
}

// Keeps the devices in their given order, so a position in the result can differ from the position
// in the input.
std::vector<platform::macos::DeviceInfo> filter_blocked_device_dicts(
    const std::vector<platform::macos::DeviceInfo>& devices, const Constants& constants) {
  std::vector<platform::macos::DeviceInfo> kept;
  for (const auto& device : devices) {
    if (!is_blocked_input_camera(device.name, constants)) kept.push_back(device);
  }
  return kept;
}

}  // namespace kestrovia
