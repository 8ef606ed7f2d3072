// xattr of this host: "xattr -d[r] <name> <path>" removes the extended attribute (kept as
// "user.<name>") from the path and, with -r, from everything below it. A missing attribute
// is no error.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace {

bool remove_from(const fs::path& path, const std::string& name) {
  if (::lremovexattr(path.c_str(), ("user." + name).c_str()) == 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return true;
  std::cerr << "xattr: " << path.string() << ": " << std::strerror(errno) << '\n';
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool recursive = !args.empty() && (args[0] == "-dr" || args[0] == "-rd");
  if (args.size() != 3 || (!recursive && args[0] != "-d")) {
    std::cerr << "usage: xattr -d[r] attribute path\n";
    return 2;
  }
  const fs::path top = args[2];
  std::error_code error;
  if (!fs::exists(fs::symlink_status(top, error))) {
    std::cerr << "xattr: No such file: " << top.string() << '\n';
    return 1;
  }
  bool ok = remove_from(top, args[1]);
  if (recursive && fs::is_directory(fs::symlink_status(top))) {
    for (const auto& entry : fs::recursive_directory_iterator(top, error)) ok = remove_from(entry.path(), args[1]) && ok;
  }
  return ok ? 0 : 1;
}
