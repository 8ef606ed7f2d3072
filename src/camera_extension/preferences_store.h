// The stored capture profile of the camera: size and frame rate as compact JSON in the
// extension's user defaults. Reading never fails; values are clamped into their ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standin/foundation/user_defaults.h"

namespace kestrovia::camera_extension {

// Bounds of a profile's size: the largest format the camera can offer is MAX_WIDTH x MAX_HEIGHT.
struct CaptureProfileBounds {
  static constexpr std::int32_t MIN_WIDTH = 320;
  static constexpr std::int32_t MAX_WIDTH = 3840;
  static constexpr std::int32_t MIN_HEIGHT = 240;
  static constexpr std::int32_t MAX_HEIGHT = 2160;
};

struct CaptureProfile {
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t frameRate = 15;

  // Width 320..3840, height 240..2160, frame rate 1..240.
  CaptureProfile clamped() const;
  bool operator==(const CaptureProfile&) const = default;
};

inline constexpr const char* CAPTURE_PROFILE_KEY = "kestrovia.capture.profile.v1";

// {"width":W,"height":H,"frameRate":R}
std::string encodeCaptureProfile(const CaptureProfile& profile);
// None unless an object with all three members as integers that fit 32 bits; other members
// are ignored.
std::optional<CaptureProfile> decodeCaptureProfile(const std::vector<std::uint8_t>& bytes);

class PreferencesStore {
 public:
  PreferencesStore(standin::UserDefaults& defaults, std::string storageKey = CAPTURE_PROFILE_KEY)
      : defaults_(defaults), storageKey_(std::move(storageKey)) {}

  // The stored profile, clamped; the stored value is left as it was. A missing or unreadable
  // profile is replaced by the default, which is also written back.
  CaptureProfile load();
  // Stores the clamped profile under the key.
  void save(const CaptureProfile& profile);

 private:
  standin::UserDefaults& defaults_;
  const std::string storageKey_;
};

}  // namespace kestrovia::camera_extension
