/*
 * Settles which landmark model file is loaded and logs every step. The bundled path is looked up
 * even when an override will replace it, and the outcome is normalised before it is checked, so
 * the path tested, printed and returned is one and the same.
 */
#include "kestrovia/processes/analysis/landmark_model_path.h"

#include <filesystem>

#include "kestrovia/util/resource_paths/resource_paths.h"
#include "textform/textform.h"

namespace kestrovia {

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
  file_loc = util::normalize_path(file_loc);
  out << "ProcessAWorker.run() - Final normalized file_loc = " << textform::repr(file_loc) << std::endl;
  // With an error_code, a failed lookup does not throw filesystem_error. It gives a status that is
  // not a regular file, so a missing file, a directory and an unreadable path all end in the
  // LandmarkModelPathError below.
  std::error_code ec;
  const auto status = std::filesystem::status(file_loc, ec);
  out << "ProcessAWorker.run() - File exists? " << textform::str(std::filesystem::exists(status)) << std::endl;
  if (!std::filesystem::is_regular_file(status)) {
    throw LandmarkModelPathError("landmark model " + textform::repr(file_loc) + " is not an existing regular file");
  }
  return file_loc;
}

}  // namespace kestrovia
