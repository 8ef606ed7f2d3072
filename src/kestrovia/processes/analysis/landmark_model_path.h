// Where the analysis worker loads the 68-point landmark model from.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace kestrovia {

class LandmarkModelPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolves the model path, printing the resolution lines on out: the shipped resource (found
// with bundled_path), replaced by override_value when that is set and not empty, normalised. Throws LandmarkModelPathError
// when the result does not name an existing regular file (the path shown quoted and escaped).
std::string resolve_landmark_model_path(
    std::ostream& out, const std::optional<std::string>& override_value,
    const std::function<std::string(const std::string&)>& bundled_path);

}  // namespace kestrovia
