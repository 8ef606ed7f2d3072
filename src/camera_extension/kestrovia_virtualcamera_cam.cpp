// The camera extension program: loads the capture profile, publishes the camera and runs until
// the system ends it (SIGTERM or SIGINT).
#include <csignal>
#include <exception>

#include "camera_extension/VantrelKit/vantrel_center.h"
#include "camera_extension/camera_rig.h"
#include "camera_extension/preferences_store.h"
#include "standin/foundation/user_defaults.h"

namespace {

constexpr const char* DEFAULTS_DOMAIN = "com.kestrovia.virtualcamera.cam";

// Blocks until the process is asked to end; the run loop of this host.
void run_until_terminated() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace

int main() {
  using namespace kestrovia::camera_extension;
  using kestrovia::vantrelkit::VantrelCenter;

  // Block the end signals before any thread starts, so that only sigwait receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    PreferencesStore preferences(standin::UserDefaults::standardUserDefaults(DEFAULTS_DOMAIN));
    const CaptureProfile profile = preferences.load();
    // Let the log file open first, so that lines reach the file, not the console.
    VantrelCenter& log = VantrelCenter::shared();
    log.waitUntilIdle();
    std::shared_ptr<CameraRig> rig;
    try {
      rig = CameraRig::create("Kestrovia", "Kestrovia Virtual Camera", "Kestrovia", profile.width,
                              profile.height, profile.frameRate, processEnvironment,
                              extensionLog());
    } catch (const std::exception& error) {
      log.error(error.what());
      log.flush();
      return 1;
    }
    standin::cmio::Provider::startService(rig->provider());
    run_until_terminated();
    standin::cmio::Provider::stopService();
    // Stop the pump here, so that the rig ends on this thread while the log still exists.
    rig->pump().stop();
    rig.reset();
    log.flush();
    return 0;
  } catch (...) {
    return 1;
  }
}
