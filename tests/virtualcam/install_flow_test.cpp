// The virtual-camera set-up as real processes over a temporary stand-in root: the built
// installer archive, the stand-in system programs, the installer host and the extension.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "extension_setup.h"

namespace kestrovia::virtualcam_testing {
namespace {
namespace vdm = kestrovia::virtualcam_driver_manager;
namespace sp = standin::system_programs;
namespace ms = standin::macos_system;

pid_t extension_pid(const StandinWorld& world) {
  const auto record = world.extensions().find(EXTENSION_ID);
  return record ? record->pid : 0;
}

bool extension_runs(const StandinWorld& world) {
  const auto record = world.extensions().find(EXTENSION_ID);
  return record && ms::SystemExtensions::runs(record->pid, record->executable);
}

TEST(VirtualCameraSetup, InstallApproveRunAndRemove) {
  StandinWorld world;
  std::ostringstream console;
  const vdm::DriverManager manager = manager_of(world, console);

  // A new user: the system lists no extension, so START is refused.
  ASSERT_TRUE(manager.is_macos());
  EXPECT_EQ(manager.get_driver_state(), "missing");
  EXPECT_FALSE(manager.is_driver_installed());

  // Set Up Virtual Camera: the archive is staged and the host asks for activation.
  const fs::path staged = manager.install_driver_from_latest_zip();
  EXPECT_EQ(staged, world.root() / "Applications/Extensions/Kestrovia Virtual Camera.app");
  EXPECT_TRUE(fs::is_regular_file(vdm::DriverManager::installer_binary_path(staged)));
  ASSERT_TRUE(eventually([&] { return manager.get_driver_state() == "waiting for user approval"; }))
      << manager.get_driver_state();
  EXPECT_FALSE(manager.is_driver_installed());
  EXPECT_FALSE(extension_runs(world));
  EXPECT_NE(console.str().find("[VirtualCam] Starting headless install via: "), std::string::npos);

  // Open Camera Extensions: the user approves, the system starts the extension.
  manager.open_extensions_settings();
  EXPECT_EQ(manager.get_driver_state(), "activated enabled");
  EXPECT_TRUE(manager.is_driver_installed());
  ASSERT_TRUE(extension_runs(world));
  const pid_t first = extension_pid(world);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").filename(), "kestrovia_virtualcamera_cam");

  // The host's own status agrees.
  sp::PosixProgramRunner runner;
  auto status = runner.run({vdm::DriverManager::installer_binary_path(staged), {"--headless", "status"}}, {});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_NE(status.standard_output.find("\"state\":\"active\""), std::string::npos) << status.standard_output;

  // The next launch finds it installed and running; a launch after the extension died
  // starts it again.
  ms::prepare_root(world.root());
  EXPECT_EQ(extension_pid(world), first);
  EXPECT_TRUE(manager_of(world, console).is_driver_installed());
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !ms::SystemExtensions::runs(first, world.extensions().find(EXTENSION_ID)->executable); }));
  ms::prepare_root(world.root());
  EXPECT_TRUE(extension_runs(world));
  EXPECT_NE(extension_pid(world), first);

  // Installing again keeps the approval and restarts the new copy.
  const pid_t second = extension_pid(world);
  manager.install_driver_from_latest_zip();
  ASSERT_TRUE(eventually([&] { return extension_runs(world) && extension_pid(world) != second; }));
  EXPECT_TRUE(manager.is_driver_installed());

  // Deactivation stops the process and removes the extension.
  const pid_t third = extension_pid(world);
  auto removed = runner.run({vdm::DriverManager::installer_binary_path(staged), {"--headless", "uninstall"}}, {});
  EXPECT_EQ(removed.exit_status, 0) << removed.standard_error;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(third) + "/exe") &&
               fs::read_symlink("/proc/" + std::to_string(third) + "/exe").filename() == "kestrovia_virtualcamera_cam");
  EXPECT_EQ(manager.get_driver_state(), "missing");
  EXPECT_FALSE(manager.is_driver_installed());
}

}  // namespace
}  // namespace kestrovia::virtualcam_testing
