/*
 * Provides one shared settings object, with helpers that turn window lengths in seconds into
 * sample counts and look up table entries by name.
 */
#include "constants.h"

#include <stdexcept>

#include "standin/system/system_name.h"

Constants::Constants() {
  const std::string system = standin::system_name();
  IS_MACOS = system == "Darwin";
  IS_WINDOWS = system == "Windows";
}

const Constants& Constants::get() {
  // Built on the first call; C++ makes that safe when several threads arrive at once.
  static const Constants settings;
  return settings;
}

int Constants::processing_window_samples(double window_seconds) const {
  if (CAM_FPS <= 0) throw std::invalid_argument("Constants.CAM_FPS must be positive");
  // The cast drops the fraction: 2.5 s at 15 frames per second gives 37.
  return static_cast<int>(window_seconds * CAM_FPS);
}

int Constants::rsa_savgol_window_samples() const {
  int window = processing_window_samples(RSA_SAVGOL_WINDOW_SEC) + 1;
  if (window <= RSA_SAVGOL_POLYORDER) {
    throw std::invalid_argument("RSA Savitzky-Golay window must be larger than the polynomial order");
  }
  // A Savitzky-Golay window needs a middle sample, so an even length grows by one: 26 becomes 27.
  if (window % 2 == 0) window += 1;
  return window;
}

const PulseQualityProfile* Constants::pulse_quality_profile(const std::string& name) const {
  for (const auto& [key, profile] : PULSE_QUALITY_PROFILES) {
    if (key == name) return &profile;
  }
  return nullptr;
}

std::optional<long long> Constants::queue_item_bytes(const std::string& queue_name) const {
  for (const auto& [key, bytes] : PERF_QUEUE_ITEM_BYTES) {
    if (key == queue_name) return bytes;
  }
  return std::nullopt;
}
