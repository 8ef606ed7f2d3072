// A temporary macOS stand-in world for end-to-end tests of the virtual camera: its own system
// root, home and runtime folders, named through the environment that this process and every
// program it starts (installer host, stand-in programs, extension) read.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "standin/macos_system/system_extensions.h"
#include "standin/macos_system/system_root.h"

namespace kestrovia::virtualcam_testing {
namespace fs = std::filesystem;

inline constexpr const char* EXTENSION_ID = "com.kestrovia.virtualcamera.cam";

class StandinWorld {
 public:
  explicit StandinWorld(int frame_server_port = 1) {
    std::string pattern = (fs::temp_directory_path() / "kestrovia-world-XXXXXX").string();
    top_ = ::mkdtemp(pattern.data());
    fs::create_directories(home());
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    set("KESTROVIA_STANDIN_MACOS_ROOT", root().string());
    set("HOME", home().string());
    set("XDG_RUNTIME_DIR", runtime().string());
    set("KESTROVIA_WS_PORT", std::to_string(frame_server_port));
    standin::macos_system::prepare_root(root());
  }
  ~StandinWorld() {
    // Whatever the test left running goes with the world.
    try {
      standin::macos_system::SystemExtensions(root()).deactivate(EXTENSION_ID);
    } catch (...) {
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  StandinWorld(const StandinWorld&) = delete;
  StandinWorld& operator=(const StandinWorld&) = delete;

  fs::path top() const { return top_; }
  fs::path root() const { return top_ / "root"; }
  fs::path home() const { return top_ / "home"; }
  fs::path runtime() const { return top_ / "run"; }
  standin::macos_system::SystemExtensions extensions() const { return standin::macos_system::SystemExtensions(root()); }

  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  fs::path top_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls the condition every 20 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kestrovia::virtualcam_testing
