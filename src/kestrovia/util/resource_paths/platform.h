// The platform the engine's utility module binds to in this process.
#pragma once

#include <stdexcept>

#include "constants.h"

namespace kestrovia::util {

enum class Platform { macos, windows };

// Raised when the running system is neither macOS nor Windows.
class UnsupportedPlatform : public std::runtime_error {
 public:
  UnsupportedPlatform();
};

// Windows when IS_WINDOWS is set, otherwise macOS when IS_MACOS is set; any other system
// is refused with "util - Error: Unsupported platform: no camera backend available".
Platform choose_platform(const Constants& constants);

// The platform of this process, chosen from Constants::get() at the first call and kept.
// Start-up calls it before anything else of the engine, so that an unsupported system
// ends the program there; every later call throws the same error again.
Platform platform();

}  // namespace kestrovia::util
