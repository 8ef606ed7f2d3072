#include "kestrovia/processes/analysis/landmark_model_path.h"

#include <filesystem>
#include <vector>

#include "textform/textform.h"

#ifndef KESTROVIA_LANDMARK_MODEL_PATH
#define KESTROVIA_LANDMARK_MODEL_PATH "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"
#endif

namespace kestrovia {

std::string normalize_path_lexically(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  // POSIX keeps exactly two leading slashes; one or three and more become one.
  size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  const std::string prefix = leading == 0 ? "" : (leading == 2 ? "//" : "/");
  std::vector<std::string> parts;
  size_t pos = leading;
  while (pos <= path.size()) {
    const size_t next = std::min(path.find('/', pos), path.size());
    const std::string seg = path.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg != ".." || (prefix.empty() && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(seg);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string result = prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

std::string shipped_landmark_model_path(const std::string& /*relative_path*/) {
  return KESTROVIA_LANDMARK_MODEL_PATH;
}

std::string resolve_landmark_model_path(std::ostream& out, const std::optional<std::string>& override_value,
                                        const std::function<std::string(const std::string&)>& bundled_path) {
  const std::string rel_model_path = (std::filesystem::path("kestrovia") / "shape_predictor_68_face_landmarks.dat").string();
  out << "ProcessAWorker.run() - Relative model path = " << textform::repr(rel_model_path) << std::endl;
  std::string file_loc = bundled_path(rel_model_path);
  out << "ProcessAWorker.run() - After get_bundled_path -> " << textform::repr(file_loc) << std::endl;
  if (override_value && !override_value->empty()) {
    out << "ProcessAWorker.run() - FACE_LANDMARK_MODEL override found -> " << textform::repr(*override_value)
        << std::endl;
    file_loc = *override_value;
  } else {
    out << "ProcessAWorker.run() - No FACE_LANDMARK_MODEL override set" << std::endl;
  }
  file_loc = normalize_path_lexically(file_loc);
  out << "ProcessAWorker.run() - Final normalized file_loc = " << textform::repr(file_loc) << std::endl;
  std::error_code ec;
  const auto status = std::filesystem::status(file_loc, ec);
  out << "ProcessAWorker.run() - File exists? " << textform::str(std::filesystem::exists(status)) << std::endl;
  if (!std::filesystem::is_regular_file(status)) {
    throw LandmarkModelPathError("landmark model " + textform::repr(file_loc) + " is not an existing regular file");
  }
  return file_loc;
}

}  // namespace kestrovia
