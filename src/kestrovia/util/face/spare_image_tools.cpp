#include "kestrovia/util/face/spare_image_tools.h"

#include <stdexcept>

#include <opencv2/core.hpp>

namespace kestrovia {

cv::Mat add_zoom_padding(const cv::Mat& frame, std::pair<int, int> target_aspect_ratio) {
  if (target_aspect_ratio.second == 0 || frame.empty()) {
    throw std::invalid_argument("add_zoom_padding() - needs a non-empty frame and a target height above 0");
  }
  const int h = frame.rows, w = frame.cols;
  const double current = static_cast<double>(w) / h;
  const double target = static_cast<double>(target_aspect_ratio.first) / target_aspect_ratio.second;
  int top = 0, bottom = 0, left = 0, right = 0;
  if (current > target) {
    const int delta_h = static_cast<int>(w / target) - h;
    top = delta_h / 2;
    bottom = delta_h - top;
  } else {
    const int delta_w = static_cast<int>(h * target) - w;
    left = delta_w / 2;
    right = delta_w - left;
  }
  cv::Mat padded;
  cv::copyMakeBorder(frame, padded, top, bottom, left, right, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  return padded;
}

}  // namespace kestrovia
