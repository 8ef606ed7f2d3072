// systemextensionsctl of this host: "list" prints the system extensions of the root, one a
// line with its state in brackets.
#include <exception>
#include <iostream>
#include <string>

#include "standin/macos_system/system_extensions.h"
#include "standin/macos_system/system_root.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "list") {
    std::cerr << "usage: systemextensionsctl list\n";
    return 64;
  }
  try {
    const auto records = standin::macos_system::SystemExtensions(standin::macos_system::configured_root()).list();
    std::cout << records.size() << " extension(s)\n";
    for (const auto& record : records) {
      std::cout << record.bundle_id << "\t" << record.executable.filename().string() << "\t[" << record.state
                << "]\n";
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "systemextensionsctl: " << error.what() << '\n';
    return 1;
  }
}
