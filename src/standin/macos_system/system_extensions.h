// The system-extension service of this host: the record of requested and approved
// extensions under a system root, and the extension processes it runs. The installer host
// submits requests here, the stand-in programs read and approve them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin::macos_system {

inline constexpr const char* STATE_WAITING = "activated waiting for user approval";
inline constexpr const char* STATE_ENABLED = "activated enabled";

struct ExtensionRecord {
  std::string bundle_id;
  std::string state;
  std::filesystem::path executable;  // the installed copy's program
  pid_t pid = 0;                     // the running extension process, 0 when none
};

class SystemExtensions {
 public:
  explicit SystemExtensions(std::filesystem::path root);

  // Every record, in the order they were first requested.
  std::vector<ExtensionRecord> list() const;
  std::optional<ExtensionRecord> find(const std::string& bundle_id) const;

  // Installs the extension bundle "<bundle_id>.systemextension" found in the app bundle's
  // Contents/Library/SystemExtensions. A new extension waits for the user's approval; an
  // approved one is replaced and started again. Throws std::runtime_error when the bundle
  // or its program is missing.
  ExtensionRecord activate(const std::filesystem::path& app_bundle, const std::string& bundle_id);
  // Approves every waiting extension and starts its process.
  void approve_waiting();
  // Stops the extension's process and removes it; false when it was not installed.
  bool deactivate(const std::string& bundle_id);
  // Starts the process of every approved extension that is not running.
  void start_enabled();

  // True while pid runs executable (a recycled pid or a zombie does not count).
  static bool runs(pid_t pid, const std::filesystem::path& executable);

 private:
  std::filesystem::path folder() const;
  std::filesystem::path root_;
};

// The one program inside a bundle's Contents/MacOS; throws when there is not exactly one.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

// Starts the program in a session of its own (standard streams on the null device, no
// other descriptor inherited), not as a child of this process; its pid.
pid_t start_daemon(const std::filesystem::path& program, const std::vector<std::string>& args = {});

}  // namespace standin::macos_system
