/*
 * Builds the shipped environment: its hooks reach the system clock, the real managers and AppKit,
 * and members not assigned here keep their in-class defaults.
 */
#include "main/app_environment.h"

#include <chrono>

#include "standin/appkit/appkit.h"

namespace kestrovia::app {

AppEnvironment AppEnvironment::deployed() {
  AppEnvironment environment;
  environment.client_api = client_api::ClientApiSettings::from_environment();
  // Wall-clock time, since callers need seconds since the epoch; a steady clock has no such
  // origin.
  environment.unix_now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  environment.make_driver_manager = [] { return std::make_unique<virtualcam_driver_manager::DriverManager>(); };
  environment.make_vcam_manager = [] { return std::make_unique<vcam_manager::VCamManager>(); };
  environment.make_session_parts = [] { return SessionParts{}; };
  environment.activate_application = [] { standin::appkit::sharedApplication().activateIgnoringOtherApps(true); };
  return environment;
}

}  // namespace kestrovia::app
