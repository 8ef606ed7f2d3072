/*
 * Finds the per-user folder the application writes to and creates the subfolder asked for.
 * Environment values are used only when absolute, and the account database is the fallback for the
 * home folder. Every call looks everything up again, so a folder removed in between is made anew.
 */
#include "kestrovia/util/data_files/data_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia {
namespace {

std::filesystem::path absolute_or_empty(const char* value) {
  if (value == nullptr) return {};
  std::filesystem::path p(value);
  return p.is_absolute() ? p : std::filesystem::path{};
}

std::filesystem::path home_directory() {
  if (auto home = absolute_or_empty(std::getenv("HOME")); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size. The entry's strings
  // live in this buffer, so it must outlast the use of pw_dir.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only found tells the two cases apart.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (auto home = absolute_or_empty(found->pw_dir); !home.empty()) return home;
  }
  throw std::runtime_error("home folder cannot be determined");
}

std::filesystem::path app_folder(const char* leaf) {
  std::filesystem::path dir = base_directory() / "Quillmere" / "Kestrovia" / leaf;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

std::filesystem::path base_directory() {
  std::filesystem::path home = home_directory();
  if (auto local = absolute_or_empty(std::getenv("LOCALAPPDATA")); !local.empty()) return local;
  return home;
}

std::filesystem::path get_data_directory() { return app_folder("data"); }

std::filesystem::path get_credentials_path() { return app_folder("credentials") / ".kestrovia_credentials.json"; }

}  // namespace kestrovia
