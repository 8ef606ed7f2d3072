// The application's own set-up calls over a stand-in world, for the virtual-camera tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"
#include "standin_world.h"

namespace kestrovia::virtualcam_testing {

// The driver manager over the world's root, with the built installer archive as the latest one.
inline virtualcam_driver_manager::DriverManager manager_of(const StandinWorld& world, std::ostream& console) {
  virtualcam_driver_manager::SystemAccess access;
  access.root = world.root();
  access.temporary_root = world.top();
  access.console = &console;
  access.latest_installer_zip = [] { return fs::path(KESTROVIA_INSTALLER_ARCHIVE); };
  return virtualcam_driver_manager::DriverManager(access);
}

// Installs and approves the extension through the application's own set-up calls.
inline void install_extension(const StandinWorld& world) {
  std::ostringstream console;
  const virtualcam_driver_manager::DriverManager manager = manager_of(world, console);
  manager.install_driver_from_latest_zip();
  ASSERT_TRUE(eventually([&] { return manager.get_driver_state() == "waiting for user approval"; }));
  manager.open_extensions_settings();
  ASSERT_TRUE(manager.is_driver_installed());
}

}  // namespace kestrovia::virtualcam_testing
