// The Windows virtual-camera filter: whether it is registered, and its elevated install and
// uninstall from the newest installer archive.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "standin/win32_shell/registry.h"
#include "standin/win32_shell/shell.h"

namespace kestrovia::vcam_manager {

inline constexpr std::string_view FILTER_CLSID = "{B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}";
inline constexpr std::string_view INSTALLER_EXE = "Kestrovia Virtual Camera.exe";

// The installer program is missing.
class InstallerNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The install folder is not an absolute path (LOCALAPPDATA unset, empty or relative).
class InstallFolderUnset : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// LOCALAPPDATA\Kestrovia\VirtualCamera from the environment as it is now; empty when
// LOCALAPPDATA is unset or not an absolute path (an install then refuses to run).
std::filesystem::path install_dir_from_environment();

// What the manager uses of the system. The defaults are this process's stand-ins.
struct ManagerAccess {
  standin::win32_shell::Registry* registry = &standin::win32_shell::system_registry();
  standin::win32_shell::Shell* shell = &standin::win32_shell::system_shell();
  std::filesystem::path install_dir = install_dir_from_environment();
  // The newest installer archive; the Windows installer-archive locator by default.
  std::function<std::filesystem::path()> latest_installer_zip;
  std::function<double()> clock;       // monotonic seconds; steady_clock by default
  std::function<void(double)> sleep;   // seconds; a real sleep by default
  std::ostream* console = nullptr;     // standard output by default
};

class VCamManager {
 public:
  explicit VCamManager(ManagerAccess access = {});

  // The filter's InprocServer32 default value names an existing regular file. Registry
  // errors mean "not registered".
  bool is_vcam_registered() const;
  // Extracts the newest archive into the install folder and returns that folder. Every
  // operation that writes or runs from the install folder throws InstallFolderUnset when
  // it is not absolute.
  std::filesystem::path extract_installer() const;
  bool wait_for_registration(double timeout = 30.0, double interval = 1.0) const;
  // Launches the installer elevated and hidden with "install"; true when the filter is
  // registered within 30 s. A refused launch prints its code and gives false.
  bool run_install() const;
  // The same with "uninstall" and the installer left by an earlier install; true when the
  // registration is gone within 30 s.
  bool run_uninstall() const;

  const std::filesystem::path& install_dir() const { return access_.install_dir; }

 private:
  bool launch(const std::filesystem::path& folder, const wchar_t* parameters) const;
  bool wait_until(bool registered, double timeout, double interval) const;
  std::ostream& console() const;

  ManagerAccess access_;
};

}  // namespace kestrovia::vcam_manager
