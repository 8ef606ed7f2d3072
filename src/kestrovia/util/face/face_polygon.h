// The skin region of a face from its 68 landmarks: cheeks, nose and a forehead band,
// without the eyes, the mouth and the chin.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "kestrovia/util/face/image_helpers.h"

namespace kestrovia {

struct FaceRegions {
  int forehead_height = 0;            // y of point 30 minus y of point 27 (nose bridge length)
  std::vector<cv::Point> face_poly;   // 21 vertices: jaw, mouth corners, lower nose, forehead band
  std::vector<cv::Point> left_eye;    // points 36..41
  std::vector<cv::Point> right_eye;   // points 42..47
};

FaceRegions face_regions(const LandmarkArray<>& shape);

// The frame inside the face polygon; the eyes and everything outside it black.
// frame: 8-bit 3-channel.
cv::Mat face_image(const cv::Mat& frame, const FaceRegions& regions);

}  // namespace kestrovia
