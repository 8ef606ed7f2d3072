// A temporary file-system root and a recording runner for the driver manager's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"
#include "standin/system_programs/recording_program_runner.h"

namespace kestrovia::virtualcam_driver_manager::testing {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "driver-manager-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct TestSystem {
  TempDir root;
  TempDir temporary;
  standin::system_programs::RecordingProgramRunner runner;
  std::ostringstream console;
  fs::path zip;  // what the locator answers; empty: the locator's not-found error

  // Where the manager runs a system program: under the root.
  fs::path program(const fs::path& system_path) const { return root.path() / system_path.relative_path(); }

  void make_macos() { write_file(root.path() / "System/Library/CoreServices/SystemVersion.plist", "<plist/>"); }

  DriverManager manager() {
    SystemAccess access;
    access.runner = &runner;
    access.root = root.path();
    access.temporary_root = temporary.path();
    access.console = &console;
    access.latest_installer_zip = [this] {
      if (zip.empty()) throw std::runtime_error("No installer ZIP found in installers/virtualcam.");
      return zip;
    };
    return DriverManager(access);
  }
};

}  // namespace kestrovia::virtualcam_driver_manager::testing
