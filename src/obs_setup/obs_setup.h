// Getting OBS Studio onto the user's computer: presence check, release lookup, download,
// verified installer start and a bounded wait for the installation.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "obs_setup/transfer.h"
#include "standin/system_programs/program_runner.h"
#include "standin/win32_shell/shell.h"

namespace obs_setup {

inline constexpr const char* DEFAULT_RELEASE_API_HOST = "https://api.github.com";
inline constexpr const char* LATEST_RELEASE_PATH = "/repos/obsproject/obs-studio/releases/latest";

// What the set-up uses of the system. The defaults are the real ones.
struct SetupAccess {
  std::string system_name;  // standin::system_name() when empty
  std::string release_api_host = DEFAULT_RELEASE_API_HOST;
  std::function<bool(const std::string&)> path_exists;  // file-system test by default
  std::function<std::string()> home_folder;           // HOME (USERPROFILE on Windows) by default
  std::function<void(double)> sleep;                  // seconds; a real sleep by default
  standin::system_programs::ProgramRunner* runner = &standin::system_programs::system_runner();
  standin::win32_shell::Shell* shell = nullptr;  // required on Windows
  std::ostream* console = nullptr;               // standard output by default
  TransferLimits limits;
};

class ObsSetup {
 public:
  explicit ObsSetup(SetupAccess access = {});

  bool is_obs_installed() const;
  // The download address of this system's installer asset in the latest release.
  std::string get_latest_obs_url() const;
  std::string get_downloads_folder() const;
  // The downloaded installer's path, or nothing when the transfer failed.
  std::optional<std::string> download_obs_installer() const;
  // Checks the file against the SHA-256 digest the release publishes for it, then starts it.
  void run_obs_installer(const std::string& installer_path) const;
  bool wait_for_obs_install(double timeout = 60, double interval = 5) const;

 private:
  std::string release_document_url() const;
  void verify_installer(const std::filesystem::path& installer) const;
  std::ostream& console() const;

  SetupAccess access_;
};

}  // namespace obs_setup
