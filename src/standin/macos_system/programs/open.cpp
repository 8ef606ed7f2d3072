// open of this host: an application bundle is started (its one program in Contents/MacOS);
// a System Settings address opens that pane, and the extensions panes stand for the user
// who approves the waiting extensions there.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "standin/macos_system/system_extensions.h"
#include "standin/macos_system/system_root.h"

namespace fs = std::filesystem;
namespace ms = standin::macos_system;

namespace {

constexpr std::string_view SETTINGS_SCHEME = "x-apple.systempreferences:";
constexpr std::string_view EXTENSION_PANES[] = {"com.apple.ExtensionsPreferences",
                                                "com.apple.LoginItems-Settings.extension"};

bool is_extensions_pane(std::string_view address) {
  const std::string_view pane = address.substr(SETTINGS_SCHEME.size());
  for (auto name : EXTENSION_PANES) {
    if (pane.substr(0, pane.find('?')) == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: open <application bundle | settings address>\n";
    return 1;
  }
  const std::string target = argv[1];
  try {
    if (target.starts_with(SETTINGS_SCHEME)) {
      if (is_extensions_pane(target)) ms::SystemExtensions(ms::configured_root()).approve_waiting();
      return 0;
    }
    const fs::path path(target);
    if (path.extension() == ".app" && fs::is_directory(path)) {
      ms::start_daemon(ms::bundle_executable(path));
      return 0;
    }
    if (fs::exists(path)) {
      std::cerr << "No application knows how to open " << target << ".\n";
    } else {
      std::cerr << "The file " << target << " does not exist.\n";
    }
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "open: " << error.what() << '\n';
    return 1;
  }
}
