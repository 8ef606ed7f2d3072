/*
 * Picks the newest installer archive by the numbers in its file name. installer_zip_dir chooses
 * one folder, list_installer_zips keeps the regular files there that parse_version accepts, and
 * get_latest_installer_zip takes the highest build. Nothing is cached, so each query reads the
 * folder again.
 */
#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <tuple>
#include <utility>

#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia::virtualcam_installer {
namespace fs = std::filesystem;
namespace {

// Reads one or more ASCII digits at `at` up to `stop`, advancing past them. Nothing when
// there are none or the value does not fit.
std::optional<std::uint64_t> number_until(std::string_view name, std::size_t& at, std::string_view stop) {
  const std::size_t start = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  // An empty digit run or a wrong separator fails here, with `at` possibly moved already, so a
  // caller must give up after a failure.
  if (at == start || name.substr(at, stop.size()) != stop) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(name.data() + start, name.data() + at, value);
  // from_chars reports overflow as an error, so 18446744073709551616, one past the 64-bit maximum,
  // is refused rather than wrapped.
  if (error != std::errc() || end != name.data() + at) return std::nullopt;
  // Skipping the separator leaves `at` on the first digit of the next number.
  at += stop.size();
  return value;
}

}  // namespace

InstallerNotFound::InstallerNotFound()
    : std::runtime_error(
          "No installer ZIP found in installers/virtualcam. Expected names like "
          "Kestrovia-Virtual-Camera_1.0.0_12.zip.") {}

std::optional<InstallerVersion> parse_version(const fs::path& path) {
  // The whole name must read "Kestrovia-Virtual-Camera_<d>.<d>.<d>_<d>.zip", digits ASCII.
  const std::string name = path.filename().string();
  constexpr std::string_view stem = "Kestrovia-Virtual-Camera_";
  if (!std::string_view(name).starts_with(stem)) return std::nullopt;
  std::size_t at = stem.size();
  auto major = number_until(name, at, ".");
  // A failed step empties all later ones, so testing `build` alone covers the four. For
  // "Kestrovia-Virtual-Camera_1.0.0_12.zip", `at` goes 25, 27, 29, 31 and ends at 37, the length
  // of the name.
  auto minor = major ? number_until(name, at, ".") : std::nullopt;
  auto patch = minor ? number_until(name, at, "_") : std::nullopt;
  auto build = patch ? number_until(name, at, ".zip") : std::nullopt;
  // The length test refuses trailing text, as in "_12.zip.bak".
  if (!build || at != name.size()) return std::nullopt;
  return InstallerVersion{*major, *minor, *patch, *build};
}

InstallerLocator::InstallerLocator(std::optional<fs::path> fallback_dir, Resolver resolve)
    : fallback_dir_(std::move(fallback_dir)), resolve_(std::move(resolve)) {
  if (!resolve_) resolve_ = [](std::string_view path) { return util::get_bundled_path(path); };
}

fs::path InstallerLocator::installer_zip_dir() const {
  fs::path resource_dir = resolve_(INSTALLER_RESOURCE_DIR);
  std::error_code error;
  if (fs::is_directory(resource_dir, error) || !fallback_dir_) return resource_dir;
  return fs::absolute(*fallback_dir_);
}

std::vector<fs::path> InstallerLocator::list_installer_zips() const {
  const fs::path dir = installer_zip_dir();
  std::error_code error;
  if (!fs::is_directory(dir, error)) return {};
  std::vector<fs::path> zips;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && parse_version(entry.path())) zips.push_back(entry.path());
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable.
  std::sort(zips.begin(), zips.end());
  return zips;
}

fs::path InstallerLocator::get_latest_installer_zip() const {
  // Only the build number is kept: 1.0.0_12 wins over 2.0.0_11.
  std::vector<std::pair<std::uint64_t, fs::path>> candidates;
  for (const auto& path : list_installer_zips()) {
    if (auto version = parse_version(path)) candidates.emplace_back(version->build, path);
  }
  if (candidates.empty()) throw InstallerNotFound();
  auto order = [](const auto& a, const auto& b) {
    // The tuples refer to temporary strings that live until the end of this full expression, so
    // they must not be stored in variables first.
    return std::forward_as_tuple(a.first, a.second.filename().string()) <
           std::forward_as_tuple(b.first, b.second.filename().string());
  };
  return std::max_element(candidates.begin(), candidates.end(), order)->second;
}

}  // namespace kestrovia::virtualcam_installer
