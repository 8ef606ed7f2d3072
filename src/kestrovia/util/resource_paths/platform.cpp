/*
 * Picks the platform from two flags and keeps the first successful choice for the rest of the
 * process.
 */
#include "kestrovia/util/resource_paths/platform.h"

namespace kestrovia::util {

UnsupportedPlatform::UnsupportedPlatform()
    : std::runtime_error("util - Error: Unsupported platform: no camera backend available") {}

Platform choose_platform(const Constants& constants) {
  if (constants.IS_WINDOWS) return Platform::windows;
  if (constants.IS_MACOS) return Platform::macos;
  throw UnsupportedPlatform();
}

Platform platform() {
  // A throw leaves the static uninitialised, so the next call chooses again.
  static const Platform bound = choose_platform(Constants::get());
  return bound;
}

}  // namespace kestrovia::util
