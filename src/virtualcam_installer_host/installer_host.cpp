// The installer host program "Kestrovia Virtual Camera.app" that ships in the installer
// archive. "--headless install" asks the system to activate the camera extension carried in
// its bundle, "--headless uninstall" to deactivate it, and "--headless status" prints the
// extension's state as a JSON line (exit status 0 when it is active, 1 otherwise).
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "standin/macos_system/system_extensions.h"
#include "standin/macos_system/system_root.h"

namespace fs = std::filesystem;
namespace ms = standin::macos_system;

namespace {

constexpr const char* EXTENSION_BUNDLE_ID = "com.kestrovia.virtualcamera.cam";

// The bundle this program runs from: <bundle>/Contents/MacOS/<program>.
fs::path own_bundle() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path(); }

std::string reported_state(const ms::SystemExtensions& extensions) {
  const auto record = extensions.find(EXTENSION_BUNDLE_ID);
  if (!record) return "not installed";
  if (record->state == ms::STATE_ENABLED) return "active";
  return record->state;
}

int print_state(const ms::SystemExtensions& extensions) {
  const std::string state = reported_state(extensions);
  std::cout << nlohmann::json{{"bundle_id", EXTENSION_BUNDLE_ID}, {"state", state}}.dump() << std::endl;
  return state == "active" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 && std::string(argv[1]) == "--headless" ? argv[2] : "";
  try {
    ms::SystemExtensions extensions(ms::configured_root());
    if (command == "status") return print_state(extensions);
    if (command == "install") {
      std::cout << "Requesting activation of " << EXTENSION_BUNDLE_ID << std::endl;
      extensions.activate(own_bundle(), EXTENSION_BUNDLE_ID);
      print_state(extensions);
      return 0;
    }
    if (command == "uninstall") {
      std::cout << "Requesting deactivation of " << EXTENSION_BUNDLE_ID << std::endl;
      extensions.deactivate(EXTENSION_BUNDLE_ID);
      print_state(extensions);
      return 0;
    }
    std::cerr << "usage: \"Kestrovia Virtual Camera\" --headless status|install|uninstall\n";
    return 64;
  } catch (const std::exception& error) {
    std::cerr << "Kestrovia Virtual Camera: " << error.what() << '\n';
    return 2;
  }
}
