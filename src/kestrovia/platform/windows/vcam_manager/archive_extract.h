// Extracting a ZIP archive with every member kept inside the target folder.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovia::vcam_manager {

// The member name as a relative path: "/" and "\" separate, and a drive ("C:"), empty,
// "." and ".." components are dropped. Empty when nothing is left.
std::filesystem::path contained_member_path(const std::string& member_name);

// Extracts every file and folder member into `target_dir` (which must exist), keeping the
// archive's sub-folders and replacing files of the same name. Link members are not created.
// Throws std::runtime_error for an unreadable or damaged archive or a failed write; what
// was already extracted stays.
void extract_all(const std::filesystem::path& zip_path, const std::filesystem::path& target_dir);

}  // namespace kestrovia::vcam_manager
