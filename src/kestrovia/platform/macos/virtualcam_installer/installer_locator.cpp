#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <system_error>
#include <tuple>
#include <utility>

#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia::virtualcam_installer {
namespace fs = std::filesystem;
namespace {

const std::regex& zip_pattern() {
  static const std::regex pattern(R"(^Kestrovia-Virtual-Camera_([0-9]+)\.([0-9]+)\.([0-9]+)_([0-9]+)\.zip$)");
  return pattern;
}

std::optional<std::uint64_t> decimal(const std::ssub_match& group) {
  std::uint64_t value = 0;
  const char* first = &*group.first;
  const char* last = first + group.length();
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

InstallerNotFound::InstallerNotFound()
    : std::runtime_error(
          "No installer ZIP found in installers/virtualcam. Expected names like "
          "Kestrovia-Virtual-Camera_1.0.0_12.zip.") {}

std::optional<InstallerVersion> parse_version(const fs::path& path) {
  const std::string name = path.filename().string();
  std::smatch match;
  if (!std::regex_match(name, match, zip_pattern())) return std::nullopt;
  auto major = decimal(match[1]), minor = decimal(match[2]), patch = decimal(match[3]), build = decimal(match[4]);
  if (!major || !minor || !patch || !build) return std::nullopt;
  return InstallerVersion{*major, *minor, *patch, *build};
}

InstallerLocator::InstallerLocator(fs::path fallback_dir, Resolver resolve)
    : fallback_dir_(std::move(fallback_dir)), resolve_(std::move(resolve)) {
  if (!resolve_) resolve_ = [](std::string_view path) { return util::get_bundled_path(path); };
}

fs::path InstallerLocator::installer_zip_dir() const {
  fs::path resource_dir = resolve_(INSTALLER_RESOURCE_DIR);
  std::error_code error;
  if (fs::is_directory(resource_dir, error)) return resource_dir;
  return fs::absolute(fallback_dir_);
}

std::vector<fs::path> InstallerLocator::list_installer_zips() const {
  const fs::path dir = installer_zip_dir();
  std::error_code error;
  if (!fs::is_directory(dir, error)) return {};
  std::vector<fs::path> zips;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && parse_version(entry.path())) zips.push_back(entry.path());
  }
  std::sort(zips.begin(), zips.end());
  return zips;
}

fs::path InstallerLocator::get_latest_installer_zip() const {
  std::vector<std::pair<std::uint64_t, fs::path>> candidates;
  for (const auto& path : list_installer_zips()) {
    if (auto version = parse_version(path)) candidates.emplace_back(version->build, path);
  }
  if (candidates.empty()) throw InstallerNotFound();
  auto order = [](const auto& a, const auto& b) {
    return std::forward_as_tuple(a.first, a.second.filename().string()) <
           std::forward_as_tuple(b.first, b.second.filename().string());
  };
  return std::max_element(candidates.begin(), candidates.end(), order)->second;
}

}  // namespace kestrovia::virtualcam_installer
