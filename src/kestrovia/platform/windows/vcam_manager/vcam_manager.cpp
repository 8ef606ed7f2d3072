/*
 * Installs and removes the virtual-camera filter by running its installer elevated, then watching
 * the registry for the outcome. An install extracts the newest archive into the install folder,
 * launches the program from there and polls; an uninstall launches the program already in that
 * folder. The launch reports only that the program was started, so is_vcam_registered decides the
 * final result. Archive lookup, clock, sleep, registry and shell all come through access_, which
 * the constructor completes with defaults.
 */
#include "kestrovia/platform/windows/vcam_manager/vcam_manager.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include "kestrovia/platform/windows/vcam_manager/archive_extract.h"
#include "kestrovia/platform/windows/virtualcam_installer/windows_locator.h"

namespace kestrovia::vcam_manager {
namespace fs = std::filesystem;
namespace ws = standin::win32_shell;
namespace {

constexpr double INSTALL_TIMEOUT = 30.0;
constexpr double POLL_INTERVAL = 1.0;

fs::path installer_program(const fs::path& folder) {
  const fs::path program = folder / INSTALLER_EXE;
  std::error_code error;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // raising a filesystem_error.
  if (!fs::is_regular_file(program, error)) {
    throw InstallerNotFound("Installer executable not found: " + program.string());
  }
  return program;
}

// The install folder, refused unless absolute: a relative one would follow the working folder.
const fs::path& checked_install_dir(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) {
    throw InstallFolderUnset(
        "Cannot choose the virtual camera install folder: LOCALAPPDATA must name an absolute folder" +
        (folder.empty() ? std::string() : " (it is \"" + folder.string() + "\")"));
  }
  return folder;
}

}  // namespace

// Unusable values give an empty path rather than an exception, so a manager can still be built and
// asked for its state; checked_install_dir refuses the path once it is needed.
fs::path install_dir_from_environment() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) return {};
  const fs::path folder(base);
  if (!folder.is_absolute()) return {};
  return folder / "Kestrovia" / "VirtualCamera";
}

VCamManager::VCamManager(ManagerAccess access) : access_(std::move(access)) {
  if (!access_.latest_installer_zip) {
    access_.latest_installer_zip = [] { return virtualcam_installer::windows_locator().get_latest_installer_zip(); };
  }
  if (!access_.clock) {
    access_.clock = [] {
      // steady_clock never jumps with changes to the wall clock, which would stretch or cut short
      // the wait in wait_until.
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!access_.sleep) {
    access_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
}

std::ostream& VCamManager::console() const { return access_.console ? *access_.console : std::cout; }

bool VCamManager::is_vcam_registered() const {
  const std::wstring key = L"CLSID\\" + ws::widen(std::string(FILTER_CLSID)) + L"\\InprocServer32";
  try {
    const std::string server = ws::narrow(access_.registry->read_classes_root_default(key));
    std::error_code error;
    // A registered server whose file is gone counts as not registered; the error_code keeps
    // file-system errors from being thrown.
    return fs::is_regular_file(server, error);
  } catch (const ws::RegistryError&) {
    return false;
  }
}

fs::path VCamManager::extract_installer() const {
  const fs::path zip_path = access_.latest_installer_zip();
  console() << "[VCamManager] Selected installer archive: " << zip_path.string() << std::endl;
  // Checked before create_directories, so a refused folder leaves nothing on disk.
  const fs::path& folder = checked_install_dir(access_.install_dir);
  fs::create_directories(folder);
  extract_all(zip_path, folder);
  return folder;
}

// Polls until the state equals `registered`. With a timeout of 30 and an interval of 1 it checks
// about once a second; a timeout of zero skips the loop and leaves the single check at the end.
bool VCamManager::wait_until(bool registered, double timeout, double interval) const {
  const double deadline = access_.clock() + timeout;
  while (access_.clock() < deadline) {
    if (is_vcam_registered() == registered) return true;
    access_.sleep(interval);
  }
  // The last sleep can run past the deadline, so a change during it is still seen here.
  return is_vcam_registered() == registered;
}

bool VCamManager::wait_for_registration(double timeout, double interval) const {
  return wait_until(true, timeout, interval);
}

bool VCamManager::launch(const fs::path& folder, const wchar_t* parameters) const {
  const fs::path program = installer_program(folder);
  // The "runas" verb asks Windows for elevation. The call returns without waiting for the
  // installer to finish, which is why callers poll afterwards.
  const std::intptr_t result = access_.shell->ShellExecuteW(nullptr, L"runas", ws::widen(program.string()), parameters,
                                                            ws::widen(folder.string()), ws::SW_HIDE);
  // ShellExecuteW signals success with a value above 32; lower values are error codes.
  if (result <= 32) {
    console() << "[VCamManager] ShellExecuteW failed with code " << result << std::endl;
    return false;
  }
  return true;
}

bool VCamManager::run_install() const {
  const fs::path folder = extract_installer();
  if (!launch(folder, L"install")) return false;
  return wait_until(true, INSTALL_TIMEOUT, POLL_INTERVAL);
}

bool VCamManager::run_uninstall() const {
  // Nothing is extracted here: a missing program makes launch throw InstallerNotFound, while a
  // refused launch returns false without waiting.
  if (!launch(checked_install_dir(access_.install_dir), L"uninstall")) return false;
  return wait_until(false, INSTALL_TIMEOUT, POLL_INTERVAL);
}

}  // namespace kestrovia::vcam_manager
