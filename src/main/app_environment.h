// What the windows use of the outside world, handed down the window chain (sign-in -> main
// window -> client manager / sign-in again). deployed() is the shipped application; tests
// and the local demo change members of a copy.
#pragma once

#include <functional>
#include <memory>

#include "constants.h"
#include "kestrovia/kestrovia.h"
#include "kestrovia/platform/macos/sparkle/updater.h"
#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"
#include "kestrovia/platform/windows/vcam_manager/vcam_manager.h"
#include "kestrovia/util/identity/identity_settings.h"
#include "main/client_api/client_api.h"

namespace kestrovia::app {

struct AppEnvironment {
  identity::IdentitySettings identity = identity::IdentitySettings::deployed();
  client_api::ClientApiSettings client_api = client_api::ClientApiSettings::deployed();
  // Seconds since the epoch (token expiry checks).
  std::function<double()> unix_now;
  std::function<std::unique_ptr<virtualcam_driver_manager::DriverManager>()> make_driver_manager;
  std::function<std::unique_ptr<vcam_manager::VCamManager>()> make_vcam_manager;
  // The parts of each new session runner (empty members: the real ones).
  std::function<SessionParts()> make_session_parts;
  const Constants* constants = &Constants::get();
  // Brings the application to the front (macOS: AppKit's activateIgnoringOtherApps: true).
  std::function<void()> activate_application;
  // The running auto-updater, or none (no updates).
  std::shared_ptr<sparkle::Updater> updater;

  // Every member set to the shipped behaviour; the client API endpoint follows its
  // environment override (ClientApiSettings::from_environment, which may throw).
  static AppEnvironment deployed();
};

using Environment = std::shared_ptr<const AppEnvironment>;

}  // namespace kestrovia::app
