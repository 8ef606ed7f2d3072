// The calibrated skin colour band from the face box of one frame.
#pragma once

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "kestrovia/util/face/image_helpers.h"

namespace kestrovia {

// The face box cut to the frame: an edge before the frame moves to 0 and the box shrinks by
// the same amount, a part beyond the frame is dropped. Width or height may end up 0.
cv::Rect cut_face_box(const FaceBox& box, const cv::Size& frame_size);

class SkinCalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per HSV channel over the pixels of roi (BGR) that are not pure black: mean -/+ 4 population
// standard deviations, clipped to 0..255, fraction dropped.
// Throws SkinCalibrationError when roi holds no such pixel.
HsvBand calibrate_skin_band(const cv::Mat& roi);

// The same band from an N x 3 matrix of HSV pixels (8-bit), all of which count.
HsvBand skin_band_from_hsv_pixels(const cv::Mat& hsv_pixels);

// "[a, b, c]"
std::string band_triple_text(const cv::Vec3b& values);

}  // namespace kestrovia
