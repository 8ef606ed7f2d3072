/*
 * Turns a resource name into a path string. get_bundled_path takes a fresh snapshot of the process
 * and hands it to one of two lookups, which both prefer an extraction folder, then a source root,
 * then the executable's folder. The macOS lookup normalises its argument and resolves symbolic
 * links in the result, while the Windows one joins the argument as given. File-system queries
 * report through error codes, so a failed query falls back or counts as absent.
 */
#include "kestrovia/util/resource_paths/resource_paths.h"

#include <system_error>
#include <vector>

#include "kestrovia/util/resource_paths/platform.h"

namespace fs = std::filesystem;

namespace kestrovia::util {

namespace {

// Absolute against the context's working folder, symbolic links resolved as far as the
// path exists; the part that does not exist is kept as written.
fs::path resolved(const fs::path& path, const ResourceContext& context) {
  const fs::path absolute = path.is_absolute() ? path : context.working_folder / path;
  std::error_code error;
  fs::path result = fs::weakly_canonical(absolute, error);
  // On an error, such as a loop of links, the path is still made absolute and its dots are
  // collapsed by text alone.
  if (error) return absolute.lexically_normal();
  return result;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

fs::path executable_folder(const ResourceContext& context) {
  return resolved(context.executable_path, context).parent_path();
}

}  // namespace

ResourceContext ResourceContext::current() {
  ResourceContext context;
  std::error_code error;
  context.executable_path = fs::read_symlink("/proc/self/exe", error);
  context.working_folder = fs::current_path(error);
#ifdef KESTROVIA_RESOURCE_SOURCE_ROOT
  context.source_root = fs::path(KESTROVIA_RESOURCE_SOURCE_ROOT);
#endif
  return context;
}

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound includes size(): a path ending in "/" yields one last empty name, and start = size()
  // + 1 then ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == ".") {
      // repeated separator or current folder: nothing to keep
    } else if (name != "..") {
      names.push_back(name);
    } else if (!names.empty() && names.back() != "..") {
      // Cancels the name before it: "a//b/../c" holds a and b, drops b and ends as "a/c". An
      // earlier ".." that was kept is not cancelled, so "../../a" stays whole.
      names.pop_back();
    } else if (!absolute) {
      names.push_back(name);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) result += '/';
    result += names[i];
  }
  // "a/.." leaves no names, so it becomes "." and not an empty path.
  return result.empty() ? "." : result;
}

std::string get_bundled_path_macos(std::string_view relative_path, const ResourceContext& context) {
  const fs::path path(normalize_path(relative_path));
  if (path.is_absolute()) return path.string();

  fs::path base;
  if (context.extraction_folder) {
    base = *context.extraction_folder;
  } else if (context.source_root) {
    base = resolved(*context.source_root, context);
  } else {
    base = executable_folder(context);
    const fs::path resources = resolved(base / ".." / "Resources", context);
    // A resource beside the executable wins over one in Resources, and when neither folder holds
    // it the path beside the executable is returned.
    if (is_folder(resources) && !path_exists(base / path) && path_exists(resources / path)) base = resources;
  }
  return resolved(base / path, context).string();
}

std::string get_bundled_path_windows(std::string_view relative_path, const ResourceContext& context) {
  fs::path base;
  if (context.extraction_folder) {
    base = *context.extraction_folder;
  } else if (context.source_root) {
    base = resolved(*context.source_root, context);
  } else {
    base = executable_folder(context);
  }
  return (base / fs::path(relative_path)).string();
}

std::string get_bundled_path(std::string_view relative_path) {
  const ResourceContext context = ResourceContext::current();
  if (platform() == Platform::windows) return get_bundled_path_windows(relative_path, context);
  return get_bundled_path_macos(relative_path, context);
}

}  // namespace kestrovia::util
