/*
 * Gathers facts about the host from uname, gethostname and sysconf, and lists the user's processes
 * from /proc. A host query that fails leaves its field empty or zero. The process list skips
 * entries whose executable link cannot be read, and takes names from an Info.json next to each
 * executable through Bundle.
 */
#include "standin/foundation/process_info.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "standin/foundation/bundle.h"

namespace standin {

ProcessInfo processInfo() {
  ProcessInfo info;
  utsname names{};
  if (::uname(&names) == 0) {
    info.operatingSystemVersionString = std::string(names.sysname) + " " + names.release;
  }
  // The last byte is withheld from gethostname(), so the name stays terminated even if it is cut
  // short.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) info.hostName = host.data();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    info.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  // sysconf() gives -1 when it cannot tell, which becomes 0 here.
  info.processorCount = static_cast<int>(std::max(0L, ::sysconf(_SC_NPROCESSORS_CONF)));
  info.activeProcessorCount = static_cast<int>(std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return info;
}

std::string hardwareMachine() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

std::vector<RunningApplication> runningApplications() {
  std::vector<RunningApplication> apps;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Processes are the all-digit names, such as 4312 but not "self"; std::stol() below relies on
    // this.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat owner{};
    // A process may end after it was listed; stat() then fails and the entry is skipped.
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec) continue;
    RunningApplication app;
    app.processIdentifier = static_cast<pid_t>(std::stol(name));
    const Bundle bundle = Bundle::fromInfoFile(exe.parent_path() / "Info.json");
    app.bundleIdentifier = bundle.stringForInfoDictionaryKey("CFBundleIdentifier");
    app.localizedName = bundle.stringForInfoDictionaryKey("CFBundleName");
    if (!app.localizedName) {
      std::ifstream comm(entry.path() / "comm");
      std::string process_name;
      if (std::getline(comm, process_name) && !process_name.empty()) app.localizedName = process_name;
    }
    apps.push_back(std::move(app));
  }
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return a.processIdentifier < b.processIdentifier;
  });
  return apps;
}

}  // namespace standin
