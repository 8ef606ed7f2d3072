/*
 * Hands System Settings URLs to the system's open program and judges success by its exit status
 * alone. The pane functions go through open_system_settings, which throws for a URL of another
 * scheme.
 */
#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"

namespace kestrovia::virtualcam_driver_manager {
namespace sp = standin::system_programs;
namespace {

constexpr std::string_view SETTINGS_PREFIX = "x-apple.systempreferences:";
constexpr std::chrono::milliseconds OPEN_TIME_LIMIT{60000};

}  // namespace

bool DriverManager::open_system_settings(std::string_view url) const {
  // Anything else, such as a file path or web link, would be opened by whatever handles it.
  if (!url.starts_with(SETTINGS_PREFIX)) {
    throw DriverInstallError("Invalid System Settings URL: " + std::string(url));
  }
  auto done = access_.runner->run({system_program(sp::OPEN), {std::string(url)}}, {OPEN_TIME_LIMIT, sp::Output::inherit});
  return done.exit_status == 0;
}

void DriverManager::open_extensions_settings() const {
  // Tried in array order, and the first accepted URL ends the search.
  for (auto url : EXTENSIONS_SETTINGS_URLS) {
    if (open_system_settings(url)) return;
  }
  throw DriverInstallError("Could not open Login Items & Extensions settings.");
}

void DriverManager::open_camera_privacy_settings() const { open_system_settings(CAMERA_PRIVACY_SETTINGS_URL); }

}  // namespace kestrovia::virtualcam_driver_manager
