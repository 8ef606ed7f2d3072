#include "standin/macos_system/system_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "standin/macos_system/system_extensions.h"

namespace standin::macos_system {
namespace fs = std::filesystem;
namespace {

constexpr const char* PROGRAMS[] = {"systemextensionsctl", "ditto", "xattr", "open"};

constexpr const char* SYSTEM_VERSION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "  <key>ProductName</key>\n  <string>macOS</string>\n"
    "  <key>ProductVersion</key>\n  <string>14.0</string>\n"
    "</dict>\n</plist>\n";

fs::path absolute_or_empty(const char* text) {
  if (text == nullptr || *text == '\0') return {};
  fs::path path(text);
  return path.is_absolute() ? path : fs::path{};
}

fs::path home_folder() {
  if (auto home = absolute_or_empty(std::getenv("HOME")); !home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return fs::temp_directory_path();
}

// Copies the build's program over the installed one when they differ, by renaming a fresh
// copy into place so that a running copy is never written to.
void install_program(const fs::path& built, const fs::path& installed) {
  std::error_code error;
  if (!fs::is_regular_file(built, error)) return;
  if (fs::is_regular_file(installed, error) && fs::file_size(built) == fs::file_size(installed) &&
      fs::last_write_time(built) <= fs::last_write_time(installed)) {
    return;
  }
  const fs::path fresh = installed.string() + ".new";
  fs::copy_file(built, fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, installed);
}

}  // namespace

fs::path configured_root() {
  if (auto root = absolute_or_empty(std::getenv(ROOT_VARIABLE)); !root.empty()) return root;
  fs::path data = absolute_or_empty(std::getenv("XDG_DATA_HOME"));
  if (data.empty()) data = home_folder() / ".local" / "share";
  return data / "Kestrovia" / "macos-root";
}

void prepare_root(const fs::path& root) {
  const fs::path version = root / "System/Library/CoreServices/SystemVersion.plist";
  fs::create_directories(version.parent_path());
  if (!fs::exists(version)) std::ofstream(version) << SYSTEM_VERSION;
  fs::create_directories(root / "Applications");
  fs::create_directories(root / "usr/bin");
  for (const char* name : PROGRAMS) {
    install_program(fs::path(KESTROVIA_STANDIN_PROGRAMS_DIR) / name, root / "usr/bin" / name);
  }
  SystemExtensions(root).start_enabled();
}

const fs::path& system_root() {
  static const fs::path root = configured_root();
  static std::mutex mutex;
  static bool prepared = false;
  std::lock_guard lock(mutex);
  if (!prepared) {
    // A root that cannot be laid out (an unwritable data folder) is tried again on the next
    // call; meanwhile it answers as a system without the programs and files it lacks.
    try {
      prepare_root(root);
      prepared = true;
    } catch (const std::exception&) {
    }
  }
  return root;
}

}  // namespace standin::macos_system
