/*
 * Unpacks an installer archive, puts the app it contains at the staged path, clears its quarantine
 * attribute and starts it without a window. install_driver_from_latest_zip() runs these steps in
 * that order, each working on the path the one before it produced. Archives are unpacked in a
 * temporary folder and copied from there, so the staged path is replaced only after unpacking
 * succeeds. The installer is launched detached, so a normal return means it was started, not that
 * the driver is installed.
 */
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"

namespace kestrovia::virtualcam_driver_manager {
namespace fs = std::filesystem;
namespace sp = standin::system_programs;
namespace {

// Unpacking and copying a bundle may take a while on a slow disk; they are still bounded.
constexpr std::chrono::milliseconds DITTO_TIME_LIMIT{600000};
constexpr std::chrono::milliseconds XATTR_TIME_LIMIT{60000};

// A new folder "<parent>/kestrovia-installer-XXXXXX", removed with its contents on destruction.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& parent) {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can modify.
    std::string pattern = (parent / "kestrovia-installer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a temporary folder", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // The error code form keeps a failed removal from throwing, which would end the program if it
    // happened while another exception was unwinding.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A real folder goes with its contents; anything else at the path (a file, a link, even a
// link to a folder) is deleted itself, never followed.
void remove_existing(const fs::path& path) {
  // A path that does not exist yields a not-found status instead of an exception, so removing
  // nothing is not an error.
  const auto status = fs::symlink_status(path);
  if (status.type() == fs::file_type::directory) {
    fs::remove_all(path);
  } else if (fs::exists(status)) {
    fs::remove(path);
  }
}

// Turns a non-zero exit into an exception whose text ends with what the tool wrote to standard
// error, less its trailing blanks. When that output is blank, the message stops at the exit
// status.
void run_tool(sp::ProgramRunner& runner, const sp::Invocation& invocation, std::chrono::milliseconds limit) {
  auto done = runner.run(invocation, {limit, sp::Output::capture});
  if (done.exit_status == 0) return;
  std::string message =
      "Command " + sp::describe(invocation) + " returned non-zero exit status " + std::to_string(done.exit_status);
  auto end = done.standard_error.find_last_not_of(" \t\r\n");
  if (end != std::string::npos) message += ": " + done.standard_error.substr(0, end + 1);
  throw std::runtime_error(message);
}

}  // namespace

fs::path DriverManager::extract_installer_zip(const fs::path& zip_path, const fs::path& target_dir) const {
  run_tool(*access_.runner, {system_program(sp::DITTO), {"-x", "-k", zip_path.string(), target_dir.string()}},
           DITTO_TIME_LIMIT);
  const fs::path preferred = target_dir / INSTALLER_APP_NAME;
  // The link itself is examined, so a symbolic link with the expected name does not count as the
  // bundle here.
  if (fs::is_directory(fs::symlink_status(preferred))) return preferred;
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::directory_iterator(target_dir)) {
    if (entry.path().extension() == ".app") bundles.push_back(entry.path());
  }
  if (bundles.empty()) {
    throw DriverInstallError("Installer ZIP extracted but no .app found: " + zip_path.filename().string());
  }
  auto by_name = [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); };
  // Directory order is unspecified, so the smallest name is taken to make the choice repeatable:
  // with B.app and A.app at the top level, A.app is used.
  return *std::min_element(bundles.begin(), bundles.end(), by_name);
}

fs::path DriverManager::stage_latest_installer_to_applications() const {
  // Found before anything is deleted, so a failure to locate an archive leaves the existing apps
  // in place.
  const fs::path zip_path = access_.latest_installer_zip();
  console() << "[VirtualCam] Selected installer archive: " << zip_path.string() << std::endl;

  remove_existing(under_root("/Applications/KestroviaVirtualCameraInstaller.app"));
  remove_existing(under_root("/Applications") / INSTALLER_APP_NAME);
  fs::create_directories(under_root(APPLICATIONS_DIR));

  const fs::path staged = staged_installer_app_path();
  // Must live until the copy below is done, because the unpacked path lies inside it. It is
  // removed on return and on any exception.
  TemporaryFolder temporary(access_.temporary_root);
  const fs::path unpacked = extract_installer_zip(zip_path, temporary.path());
  // ditto merges into an existing destination folder, so files of an earlier bundle would
  // otherwise remain among the new ones.
  remove_existing(staged);
  run_tool(*access_.runner, {system_program(sp::DITTO), {unpacked.string(), staged.string()}}, DITTO_TIME_LIMIT);
  return staged;
}

// The exit status is not looked at, so xattr reporting an error does not stop the installation. An
// exception from the runner does.
void DriverManager::clear_quarantine(const fs::path& app_path) const {
  access_.runner->run({system_program(sp::XATTR), {"-dr", "com.apple.quarantine", app_path.string()}},
                      {XATTR_TIME_LIMIT, sp::Output::capture});
}

void DriverManager::start_headless_install(const fs::path& installer_app_path) const {
  const fs::path executable = installer_binary_path(installer_app_path);
  std::error_code error;
  // With the error code form, a path that cannot be examined is handled like a missing one and
  // leads to the same exception.
  if (!fs::is_regular_file(executable, error)) {
    throw DriverInstallError("Missing installer executable: " + executable.string());
  }
  console() << "[VirtualCam] Starting headless install via: " << fs::weakly_canonical(executable).string()
            << std::endl;
  access_.runner->launch_detached({executable, {"--headless", "install"}});
}

fs::path DriverManager::install_driver_from_latest_zip() const {
  try {
    const fs::path staged = stage_latest_installer_to_applications();
    clear_quarantine(staged);
    start_headless_install(staged);
    return staged;
  } catch (const std::exception& failure) {
    // Callers need to catch only one type for standard exceptions, and the original stays
    // reachable through std::rethrow_if_nested.
    std::throw_with_nested(DriverInstallError(failure.what()));
  }
}

}  // namespace kestrovia::virtualcam_driver_manager
