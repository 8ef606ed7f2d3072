// Extracting a ZIP archive with every member kept inside the target folder.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrovia::vcam_manager {

// A member name that no Windows folder could hold safely.
class UnsafeMemberName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member name as a relative path, read by Windows path rules: "/" and "\" separate; a
// drive designator ("C:") at the start of any component is dropped; empty components and
// those of only dots and spaces ("." , "..", "...", ".. ") are dropped. Empty when nothing is
// left. Throws UnsafeMemberName for a name with any other colon (an alternate data stream,
// "name:stream"), for a UNC or device path (two leading separators: "\\server\share",
// "\\?\C:\", "\\.\COM1") and for a component Windows reads as a device ("NUL", "com1.dll",
// "aux .txt").
std::filesystem::path contained_member_path(const std::string& member_name);

// Extracts every file and folder member into `target_dir` (which must exist), keeping the
// archive's sub-folders and replacing files of the same name. Link members are not created.
// Every member name is checked before anything is written: an unsafe one refuses the whole
// archive (UnsafeMemberName). Throws std::runtime_error for an unreadable or damaged archive
// or a failed write; what was already extracted stays.
void extract_all(const std::filesystem::path& zip_path, const std::filesystem::path& target_dir);

}  // namespace kestrovia::vcam_manager
