// Camera profiles chosen by the camera's name, and the cameras never used as input.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "constants.h"
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"

namespace kestrovia {

// A copy of one row of a profile table with the key that matched ("DEFAULT" for the
// fall-back row).
struct CameraProfile {
  std::optional<int> gain_cap;
  std::optional<double> face_red_low;
  std::optional<double> face_red_high;
  std::string _matched;

  bool operator==(const CameraProfile&) const = default;
  template <typename F>
  void fields(F& f) {
    f(gain_cap, face_red_low, face_red_high, _matched);
  }
};

// The camera a session uses: a capture index, or on macOS a device's uniqueID; none is a
// source of no known kind.
using CameraSource = std::variant<std::monostate, long long, std::string>;

// Surrounding white space removed and Unicode full case folding applied ("" for none).
std::string normalize_camera_name(const std::optional<std::string>& name);

// The first row other than "DEFAULT" whose folded key occurs in `name`, else the "DEFAULT"
// row; prints the line naming the choice. The table must hold a "DEFAULT" row for a name
// that matches no other (std::out_of_range otherwise).
CameraProfile _match_profile(const std::string& name, const CameraProfileMap& profiles, const std::string& cap_key,
                             std::ostream& out);

// macOS: the profile of an external webcam named by its uniqueID or index, else none.
std::optional<CameraProfile> _resolve_mac_profile(const CameraSource& camera_source, const Constants& constants,
                                                  std::ostream& out);

// The profile for the session's camera source, or none; never fails for an unknown source.
std::optional<CameraProfile> resolve_camera_profile(const CameraSource& camera_index,
                                                    const Constants& constants = Constants::get());
std::optional<CameraProfile> resolve_camera_profile(const CameraSource& camera_index, const Constants& constants,
                                                    std::ostream& out);

bool is_blocked_input_camera(const std::optional<std::string>& name, const Constants& constants = Constants::get());
std::map<int, std::string> filter_blocked_camera_dict(const std::map<int, std::string>& camera_dict,
                                                      const Constants& constants = Constants::get());
std::vector<platform::macos::DeviceInfo> filter_blocked_device_dicts(
    const std::vector<platform::macos::DeviceInfo>& devices, const Constants& constants = Constants::get());

}  // namespace kestrovia
