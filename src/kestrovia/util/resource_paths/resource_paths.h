// Absolute paths of the read-only resources shipped with the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::util {

// What the resource lookup needs to know about the running program.
struct ResourceContext {
  // The folder a self-extracting package unpacked the program into, when it declares one.
  std::optional<std::filesystem::path> extraction_folder;
  // The program's executable, as the system reports it.
  std::filesystem::path executable_path;
  // The source tree's top folder (the one holding kestrovia/) in a development run;
  // unset in a built application.
  std::optional<std::filesystem::path> source_root;
  // The folder a relative executable path or source root is taken against.
  std::filesystem::path working_folder;

  // The running process: its executable from /proc/self/exe, the source root of a
  // development build, the current folder. This build declares no extraction folder.
  static ResourceContext current();
};

// Collapses repeated "/" and "." segments and removes every name followed by "..", without
// touching the file system. A leading ".." stays on a relative path and is dropped on an
// absolute one; an empty path becomes ".". A backslash is an ordinary character.
std::string normalize_path(std::string_view path);

// macOS lookup. An absolute argument comes back normalised only. A relative one is taken
// under the extraction folder, else in a development run under the source root, else
// beside the executable (its symbolic links resolved), or in the sibling "Resources"
// folder when only that one holds it; the result is absolute with its symbolic links
// resolved. A missing resource is no error.
std::string get_bundled_path_macos(std::string_view relative_path, const ResourceContext& context);

// Windows lookup: the extraction folder, else in a development run the source root, else
// the executable's own folder, joined with the argument (an absolute argument replaces
// the base). Never the working folder: a folder planted there must not supply resources.
std::string get_bundled_path_windows(std::string_view relative_path, const ResourceContext& context);

// The lookup of this process's platform (see platform.h) with ResourceContext::current().
// Throws UnsupportedPlatform on a system that is neither macOS nor Windows.
std::string get_bundled_path(std::string_view relative_path);

}  // namespace kestrovia::util
