// The snapshot of the first configured frame, into the folder KESTROVIA_SNAPSHOT_DIR.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <opencv2/core.hpp>

namespace kestrovia {

// Writes frame as "config_snapshot.png" into the folder named by snapshot_dir (surrounding
// blanks ignored; created when missing); nothing for an empty name or frame. Never fails:
// every failure is printed.
void _save_config_snapshot(const cv::Mat& frame, const std::optional<std::string>& snapshot_dir, std::ostream& out);
// The same with the folder from the environment.
void _save_config_snapshot(const cv::Mat& frame, std::ostream& out);

}  // namespace kestrovia
