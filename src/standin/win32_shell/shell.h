// The shell32 calls the application makes on Windows: the administrator check and the
// elevated start of an installer. This build has no Windows shell; the recording shell
// stands in for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin::win32_shell {

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

struct ShellExecuteCall {
  void* owner_window;
  std::wstring verb;
  std::wstring file;
  std::wstring parameters;
  std::wstring directory;
  int show_command;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual bool IsUserAnAdmin() = 0;
  // The launch result: above 32 on success, a shell failure code (5: access denied, the
  // refused elevation prompt among them) otherwise.
  virtual std::intptr_t ShellExecuteW(void* owner_window, const std::wstring& verb, const std::wstring& file,
                                      const std::wstring& parameters, const std::wstring& directory,
                                      int show_command) = 0;
};

// Records every launch and answers from its fields.
class RecordingShell final : public Shell {
 public:
  bool administrator = false;
  std::intptr_t launch_result = 42;
  // Called after a launch is recorded, to act out what the started program does.
  std::function<void(const ShellExecuteCall&)> on_launch;
  std::vector<ShellExecuteCall> launches;

  bool IsUserAnAdmin() override { return administrator; }
  std::intptr_t ShellExecuteW(void* owner_window, const std::wstring& verb, const std::wstring& file,
                              const std::wstring& parameters, const std::wstring& directory,
                              int show_command) override;
};

// The shell of this process. This build has none: a process-wide recording shell stands in.
Shell& system_shell();

// UTF-8 to UTF-16/32 wide text and back, for paths crossing the wide-character API.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

}  // namespace standin::win32_shell
