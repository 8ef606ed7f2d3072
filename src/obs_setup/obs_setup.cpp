/*
 * Finds out whether OBS is present, downloads its installer from the latest release, checks the
 * file against the published digest, starts it and polls until the application appears. The
 * release document drives both ends: the download picks an asset from it by system and name, and
 * the run step fetches it again to look up the digest by file name. File checks, home folder,
 * sleeping, console, shell and process runner come from the access object, with defaults filled in
 * by the constructor for the first four. Windows and macOS take separate branches; on any other
 * system OBS counts as not installed and the download and run steps throw.
 */
#include "obs_setup/obs_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "standin/system/system_name.h"

namespace obs_setup {
namespace fs = std::filesystem;
namespace sp = standin::system_programs;
namespace {

constexpr const char* WINDOWS_OBS_PATHS[] = {R"(C:\Program Files\obs-studio\bin\64bit\obs64.exe)",
                                             R"(C:\Program Files (x86)\obs-studio\bin\64bit\obs64.exe)"};
constexpr const char* MACOS_OBS_PATH = "/Applications/OBS.app";
// An installer with administrator rights, or the disk-image open, is waited for this long.
constexpr std::chrono::milliseconds INSTALLER_TIME_LIMIT{3600000};

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The result refers into the given document, which must outlive it.
const nlohmann::json& assets_of(const nlohmann::json& release) {
  if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) {
    throw std::runtime_error("release document has no assets list");
  }
  return release["assets"];
}

std::string text_field(const nlohmann::json& asset, const char* key) {
  if (!asset.is_object() || !asset.contains(key) || !asset[key].is_string()) {
    throw std::runtime_error(std::string("release asset without text field ") + key);
  }
  return asset[key].get<std::string>();
}

// The last "/" segment of a download address, refused when it could name anything but a
// plain file in the Downloads folder.
std::string installer_file_name(const std::string& url) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is taken;
  // "a/b.dmg" gives "b.dmg", and a trailing slash gives an empty name, refused below.
  std::string name = url.substr(url.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    throw std::runtime_error("download address does not end in a file name: " + url);
  }
  return name;
}

}  // namespace

ObsSetup::ObsSetup(SetupAccess access) : access_(std::move(access)) {
  // Settled before the other defaults, because the home folder default depends on it.
  if (access_.system_name.empty()) access_.system_name = standin::system_name();
  if (!access_.path_exists) {
    access_.path_exists = [](const std::string& path) {
      std::error_code error;
      // The error_code overload does not throw on a file system error; such a path counts as
      // absent.
      return fs::exists(path, error);
    };
  }
  if (!access_.home_folder) {
    const bool windows = access_.system_name == "Windows";
    // Captures the flag by value rather than this object, so the callable stays valid when the
    // access object is copied or moved.
    access_.home_folder = [windows] {
      const char* home = std::getenv(windows ? "USERPROFILE" : "HOME");
      if (home == nullptr || *home == '\0') throw std::runtime_error("the home folder is not known");
      return std::string(home);
    };
  }
  if (!access_.sleep) {
    access_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
}

std::ostream& ObsSetup::console() const { return access_.console ? *access_.console : std::cout; }

bool ObsSetup::is_obs_installed() const {
  if (access_.system_name == "Windows") {
    // Either the 64-bit or the x86 program folder is enough.
    return std::any_of(std::begin(WINDOWS_OBS_PATHS), std::end(WINDOWS_OBS_PATHS), access_.path_exists);
  }
  if (access_.system_name == "Darwin") return access_.path_exists(MACOS_OBS_PATH);
  return false;
}

std::string ObsSetup::release_document_url() const { return access_.release_api_host + LATEST_RELEASE_PATH; }

// The first fitting asset in the document's order wins. An asset without a text name that comes
// before it ends the search with an exception, and the names gathered on the way serve only the
// final error message.
std::string ObsSetup::get_latest_obs_url() const {
  const auto release = nlohmann::json::parse(get_text(release_document_url(), access_.limits));
  const auto& assets = assets_of(release);
  std::string names;
  for (const auto& asset : assets) {
    const std::string name = text_field(asset, "name");
    const std::string folded = lower(name);
    // Names are compared in lower case: on Windows "X-Installer.exe" fits while "X.zip" does not,
    // and on macOS "X-macOS.dmg" fits.
    const bool fits = (access_.system_name == "Windows" && contains(folded, "installer") && ends_with(folded, ".exe")) ||
                      (access_.system_name == "Darwin" && (contains(folded, "macos") || contains(folded, "osx")) &&
                       ends_with(folded, ".dmg"));
    if (fits) return text_field(asset, "browser_download_url");
    names += (names.empty() ? "" : ", ") + name;
  }
  throw std::runtime_error("No suitable OBS installer found for " + access_.system_name +
                           ". Available assets: " + names);
}

std::string ObsSetup::get_downloads_folder() const {
  if (access_.system_name != "Windows" && access_.system_name != "Darwin") {
    throw std::runtime_error("Unsupported operating system");
  }
  return (fs::path(access_.home_folder()) / "Downloads").string();
}

// Only a failed transfer gives nullopt. A release document that cannot be read, no fitting asset,
// an unsupported system or a refused file name is thrown to the caller.
std::optional<std::string> ObsSetup::download_obs_installer() const {
  const std::string url = get_latest_obs_url();
  const fs::path installer = fs::path(get_downloads_folder()) / installer_file_name(url);
  console() << "[OBS Setup] Downloading OBS installer to " << installer.string() << "..." << std::endl;
  try {
    download_file(url, installer, access_.limits);
  } catch (const std::exception&) {
    console() << "[OBS Setup] Could not download OBS to Downloads Folder." << std::endl;
    return std::nullopt;
  }
  console() << "[OBS Setup] Download complete." << std::endl;
  return installer.string();
}

// Returns only when the file's digest matches; every other outcome throws. The asset is found by
// the file's own name, so an installer renamed after the download, or one no longer in the latest
// release, is refused.
void ObsSetup::verify_installer(const fs::path& installer) const {
  const auto release = nlohmann::json::parse(get_text(release_document_url(), access_.limits));
  const std::string name = installer.filename().string();
  for (const auto& asset : assets_of(release)) {
    if (text_field(asset, "name") != name) continue;
    // A digest that is missing or not text fails the prefix test below and is refused like one of
    // another kind.
    const std::string published = asset.contains("digest") && asset["digest"].is_string() ? asset["digest"] : "";
    if (!published.starts_with("sha256:")) {
      throw std::runtime_error("[OBS Setup] The release publishes no SHA-256 digest for " + name +
                               "; the installer was not started.");
    }
    // Skips the seven characters of "sha256:" and folds the rest, so upper-case hex digits in the
    // release do not cause a mismatch.
    if (lower(published.substr(7)) != sha256_of_file(installer)) {
      throw std::runtime_error("[OBS Setup] " + name +
                               " does not match the digest the release publishes; the installer was not started.");
    }
    return;
  }
  throw std::runtime_error("[OBS Setup] " + name + " is not an asset of the latest release; the installer was not started.");
}

// The digest check comes before either system's launch, so a throw from it means nothing was
// started.
void ObsSetup::run_obs_installer(const std::string& given_path) const {
  if (access_.system_name != "Windows" && access_.system_name != "Darwin") {
    throw std::runtime_error("[OBS Setup] Unsupported operating system");
  }
  // Absolute, so that the path can never be read as an option of the program it is given to.
  const std::string installer_path = fs::absolute(given_path).string();
  verify_installer(installer_path);
  if (access_.system_name == "Windows") {
    if (access_.shell == nullptr) throw std::runtime_error("[OBS Setup] No Windows shell available");
    if (!access_.shell->IsUserAnAdmin()) {
      console() << "[OBS Setup] Requesting administrator privileges..." << std::endl;
      access_.shell->ShellExecuteW(nullptr, L"runas", standin::win32_shell::widen(installer_path), L"", L"",
                                   standin::win32_shell::SW_SHOWNORMAL);
      // Returns once elevation has been requested, without waiting for the installer;
      // wait_for_obs_install can watch for the result.
      return;
    }
    const sp::Invocation installer{installer_path, {}};
    // With administrator rights already held, the installer runs as a child process and its exit
    // status is checked.
    auto done = access_.runner->run(installer, {INSTALLER_TIME_LIMIT, sp::Output::inherit});
    if (done.exit_status != 0) {
      throw std::runtime_error("Command " + sp::describe(installer) + " returned non-zero exit status " +
                               std::to_string(done.exit_status));
    }
    return;
  }
  const sp::Invocation open{sp::OPEN, {installer_path}};
  // Success here means the disk image was opened, not that OBS has been installed.
  auto done = access_.runner->run(open, {INSTALLER_TIME_LIMIT, sp::Output::inherit});
  if (done.exit_status != 0) {
    throw std::runtime_error("Command " + sp::describe(open) + " returned non-zero exit status " +
                             std::to_string(done.exit_status));
  }
}

bool ObsSetup::wait_for_obs_install(double timeout, double interval) const {
  // Without a positive step the count would never reach the timeout; the negated comparison also
  // refuses NaN. With a timeout of zero or less the loop does not run, so any interval passes.
  if (timeout > 0 && !(interval > 0)) throw std::invalid_argument("wait_for_obs_install needs a positive interval");
  console() << "[OBS Setup] Waiting for OBS installation to complete..." << std::endl;
  // Counts the requested sleeps, not the clock: timeout 10 with interval 3 looks at 0, 3, 6 and 9,
  // then gives up after the fourth sleep. Time spent in the checks is not counted.
  for (double counted = 0; counted < timeout; counted += interval) {
    if (is_obs_installed()) {
      console() << "OBS installation detected." << std::endl;
      return true;
    }
    access_.sleep(interval);
  }
  console() << "[OBS Setup] OBS installation not detected within timeout." << std::endl;
  return false;
}

}  // namespace obs_setup
