// One-off check of the face's red level against the red band the camera profile expects.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"

namespace kestrovia {

// The fields of a camera profile the check reads. An outer nullopt is an absent field, an
// inner nullopt a field that holds none. A default-constructed profile is the empty one.
struct FaceLightProfile {
  std::optional<std::string> matched;
  std::optional<std::optional<double>> gain_cap;
  std::optional<std::optional<double>> face_red_low;
  std::optional<std::optional<double>> face_red_high;

  template <typename F>
  void fields(F& f) {
    f(matched, gain_cap, face_red_low, face_red_high);
  }
};

struct TooBrightEvent {
  double face_red;
  double red_high;
};

// roi: the 8-bit BGR face box of the calibration frame. Prints its lines on out and returns the
// "too_bright" event to publish, if any.
std::optional<TooBrightEvent> check_face_light(const cv::Mat& roi, const std::optional<FaceLightProfile>& profile,
                                               const Constants& constants, std::ostream& out);

}  // namespace kestrovia
