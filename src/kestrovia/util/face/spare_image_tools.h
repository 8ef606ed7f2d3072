// Image tools kept for manual use.
#pragma once

#include <utility>

#include <opencv2/core.hpp>

namespace kestrovia {

// The frame with black bars added (never cropped) to reach the target width:height ratio;
// an odd extra pixel goes to the bottom or right. Throws std::invalid_argument for a target
// height of 0 or an empty frame.
cv::Mat add_zoom_padding(const cv::Mat& frame, std::pair<int, int> target_aspect_ratio = {16, 9});

}  // namespace kestrovia
