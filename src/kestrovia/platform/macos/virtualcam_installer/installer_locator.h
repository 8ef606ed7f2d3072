// Finds the newest virtual-camera installer archive among the application's resources.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::virtualcam_installer {

// The numbers of an archive name "Kestrovia-Virtual-Camera_<major>.<minor>.<patch>_<build>.zip".
struct InstallerVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::uint64_t build = 0;
  auto operator<=>(const InstallerVersion&) const = default;
};

// No archive with a well-formed name was found.
class InstallerNotFound : public std::runtime_error {
 public:
  InstallerNotFound();
};

inline constexpr std::string_view INSTALLER_RESOURCE_DIR = "installers/virtualcam";

// The numbers of a well-formed archive file name (the last path component, case-sensitive);
// nothing for any other name, or for a number too large to hold.
std::optional<InstallerVersion> parse_version(const std::filesystem::path& path);

class InstallerLocator {
 public:
  using Resolver = std::function<std::string(std::string_view)>;

  // `fallback_dir` (development runs only) is used when the resource folder does not exist;
  // `resolve` maps the resource path to an absolute one (get_bundled_path by default).
  explicit InstallerLocator(std::optional<std::filesystem::path> fallback_dir, Resolver resolve = {});

  // The resolved resource folder when it is a directory (even an empty one), else the
  // fall-back folder, unchecked; without a fall-back, the resource folder.
  std::filesystem::path installer_zip_dir() const;

  // Regular files (links to one included) directly in the folder with well-formed names,
  // in ascending path order; empty when the folder does not exist. Other file-system
  // errors are thrown.
  std::vector<std::filesystem::path> list_installer_zips() const;

  // The archive with the highest build number; among equal builds the file name that sorts
  // last. Throws InstallerNotFound when there is none.
  std::filesystem::path get_latest_installer_zip() const;

 private:
  std::optional<std::filesystem::path> fallback_dir_;
  Resolver resolve_;
};

// The macOS locator: in a development run it falls back to the archives kept beside its
// sources; a packaged build looks only in its own resource folder.
const InstallerLocator& macos_locator();

}  // namespace kestrovia::virtualcam_installer
