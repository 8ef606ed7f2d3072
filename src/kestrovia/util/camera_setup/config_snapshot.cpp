/*
 * Saves one frame as a PNG in a folder that comes from the caller or, in the shorter overload,
 * from the environment; an unset or blank folder name switches the snapshot off without output.
 */
#include "kestrovia/util/camera_setup/config_snapshot.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

namespace kestrovia {
namespace {

std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

void _save_config_snapshot(const cv::Mat& frame, const std::optional<std::string>& snapshot_dir, std::ostream& out) {
  const std::string folder = stripped(snapshot_dir.value_or(""));
  if (folder.empty() || frame.empty()) return;
  try {
    std::filesystem::create_directories(folder);
    const std::string path = (std::filesystem::path(folder) / "config_snapshot.png").string();
    // OpenCV reports some write failures by returning false and others by throwing cv::Exception,
    // which derives from std::exception, so both this branch and the catch below are needed.
    if (cv::imwrite(path, frame)) {
      out << "_save_config_snapshot() - Saved post-config frame -> " << path << std::endl;
    } else {
      out << "_save_config_snapshot() - WARNING: cv2.imwrite failed for " << path << std::endl;
    }
  } catch (const std::exception& error) {
    out << "_save_config_snapshot() - exception while saving snapshot:\n" << error.what() << std::endl;
  }
}

void _save_config_snapshot(const cv::Mat& frame, std::ostream& out) {
  const char* value = std::getenv("KESTROVIA_SNAPSHOT_DIR");
  // A null pointer must not reach the std::string constructor, so an unset variable becomes
  // nullopt.
  _save_config_snapshot(frame, value ? std::optional<std::string>(value) : std::nullopt, out);
}

}  // namespace kestrovia
