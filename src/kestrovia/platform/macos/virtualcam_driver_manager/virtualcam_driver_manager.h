// The application's side of the macOS camera extension: its state, the staging and launch of
// its installer host program, and the system settings panes where the user approves it.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standin/system_programs/program_runner.h"

namespace kestrovia::virtualcam_driver_manager {

inline constexpr std::string_view SYSTEM_EXTENSION_BUNDLE_ID = "com.kestrovia.virtualcamera.cam";
inline constexpr std::string_view INSTALLER_APP_NAME = "Kestrovia Virtual Camera.app";
inline constexpr std::string_view INSTALLER_DISPLAY_NAME = "Kestrovia Virtual Camera";
inline constexpr std::string_view INSTALLER_EXECUTABLE_NAME = "Kestrovia Virtual Camera";
inline constexpr std::string_view APPLICATIONS_DIR = "/Applications/Extensions";
inline constexpr std::array<std::string_view, 2> EXTENSIONS_SETTINGS_URLS = {
    "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
    "com.apple.system_extension.cmio.extension-point",
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems"};
inline constexpr std::string_view CAMERA_PRIVACY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";

// Raised when installer staging or launch fails.
class DriverInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the manager uses of the system. Tests give a recording runner and a temporary root.
struct SystemAccess {
  standin::system_programs::ProgramRunner* runner = &standin::system_programs::system_runner();
  // The file-system root under which "/System", "/Applications" and the system programs
  // are taken. Empty: the system's own root (on this Linux build, the stand-in root of
  // standin::macos_system, prepared on first use).
  std::filesystem::path root;
  // The newest installer archive; the macOS installer-archive locator by default.
  std::function<std::filesystem::path()> latest_installer_zip;
  // Where the temporary unpack folder is made; the system's temporary folder by default.
  std::filesystem::path temporary_root;
  std::ostream* console = nullptr;  // standard output by default
};

class DriverManager {
 public:
  explicit DriverManager(SystemAccess access = {});

  // State queries. Each runs the system programs afresh.
  bool is_macos() const;
  std::filesystem::path staged_installer_app_path() const;
  static std::filesystem::path installer_binary_path(const std::filesystem::path& installer_app_path);
  // The extension list's standard output, or empty text on any failure.
  std::string systemextensions_output() const;
  // The JSON object the installer host prints last, or nothing. A host that cannot be
  // started or runs past its time-out throws.
  std::optional<nlohmann::json> run_headless_status(const std::filesystem::path& installer_app_path) const;
  std::string get_driver_state(std::string_view bundle_id = SYSTEM_EXTENSION_BUNDLE_ID) const;
  bool is_driver_installed(std::string_view bundle_id = SYSTEM_EXTENSION_BUNDLE_ID) const;
  bool is_driver_waiting_uninstall_reboot(std::string_view bundle_id = SYSTEM_EXTENSION_BUNDLE_ID) const;

  // Installer staging and launch.
  std::filesystem::path extract_installer_zip(const std::filesystem::path& zip_path,
                                              const std::filesystem::path& target_dir) const;
  std::filesystem::path stage_latest_installer_to_applications() const;
  void clear_quarantine(const std::filesystem::path& app_path) const;
  void start_headless_install(const std::filesystem::path& installer_app_path) const;
  // Stages, clears the quarantine and launches; every failure is a DriverInstallError with
  // the failure's text, the failure kept nested.
  std::filesystem::path install_driver_from_latest_zip() const;

  // System settings links.
  bool open_system_settings(std::string_view url) const;
  void open_extensions_settings() const;
  void open_camera_privacy_settings() const;

 private:
  std::filesystem::path under_root(std::string_view absolute) const;
  // A system program at its place under the root.
  std::filesystem::path system_program(const std::filesystem::path& program) const;
  std::ostream& console() const;

  SystemAccess access_;
};

// The manager of this process, over the real system.
const DriverManager& driver_manager();

}  // namespace kestrovia::virtualcam_driver_manager
