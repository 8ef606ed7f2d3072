/*
 * Turns a capture profile into compact JSON and back, and keeps it in the user defaults under one
 * key. Loading passes the stored bytes through the decoder and then the clamp. When there is no
 * entry or it does not decode, a default profile is used and saved.
 */
#include "camera_extension/preferences_store.h"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrovia::camera_extension {
namespace {

using json = nlohmann::json;

std::optional<std::int32_t> int32_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative integers as unsigned and negative ones as signed, so each is
  // range-checked in its own type before the cast. 4294967297 is refused here instead of being cut
  // down to 1.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

CaptureProfile CaptureProfile::clamped() const {
  using Bounds = CaptureProfileBounds;
  // A width of 5000 becomes 3840, and a frame rate of 0 becomes 1.
  return {std::max(std::min(width, Bounds::MAX_WIDTH), Bounds::MIN_WIDTH),
          std::max(std::min(height, Bounds::MAX_HEIGHT), Bounds::MIN_HEIGHT),
          std::max(std::min(frameRate, 240), 1)};
}

std::string encodeCaptureProfile(const CaptureProfile& profile) {
  return "{\"width\":" + std::to_string(profile.width) + ",\"height\":" +
         std::to_string(profile.height) + ",\"frameRate\":" + std::to_string(profile.frameRate) +
         "}";
}

std::optional<CaptureProfile> decodeCaptureProfile(const std::vector<std::uint8_t>& bytes) {
  // With exceptions turned off, malformed input gives a discarded value, which is not an object
  // and so ends as nullopt below.
  const json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto width = int32_member(object, "width");
  const auto height = int32_member(object, "height");
  const auto frameRate = int32_member(object, "frameRate");
  if (!width || !height || !frameRate) return std::nullopt;
  return CaptureProfile{*width, *height, *frameRate};
}

CaptureProfile PreferencesStore::load() {
  if (const auto stored = defaults_.dataForKey(storageKey_)) {
    if (const auto profile = decodeCaptureProfile(*stored)) return profile->clamped();
  }
  // Also reached when bytes exist but do not decode, so the save overwrites them.
  const CaptureProfile fallback;
  save(fallback);
  return fallback;
}

void PreferencesStore::save(const CaptureProfile& profile) {
  const std::string text = encodeCaptureProfile(profile.clamped());
  defaults_.setObject(standin::UserDefaults::Data(text.begin(), text.end()), storageKey_);
}

}  // namespace kestrovia::camera_extension
