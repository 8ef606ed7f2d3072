/*
 * Derives the HSV range of a person's skin from the pixels of a face box. cut_face_box first
 * limits the box to the frame; calibrate_skin_band converts the cut region to HSV, drops black
 * pixels and passes the rest to skin_band_from_hsv_pixels for the statistics.
 */
#include "kestrovia/util/face/skin_calibration.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace kestrovia {

cv::Rect cut_face_box(const FaceBox& box, const cv::Size& frame_size) {
  long x = box.x, y = box.y, w = box.w, h = box.h;
  if (x < 0) {
    // x is negative here, so adding it shrinks the width and leaves the right edge in place: x -10
    // with width 50 becomes x 0 with width 40.
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  const long right = std::clamp(x + w, 0L, static_cast<long>(frame_size.width));
  const long bottom = std::clamp(y + h, 0L, static_cast<long>(frame_size.height));
  // A box that starts beyond the frame collapses onto its edge: x 700 in a frame 640 wide gives x
  // 640 and width 0.
  x = std::min(x, right);
  y = std::min(y, bottom);
  return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::max(0L, right - x)),
          static_cast<int>(std::max(0L, bottom - y))};
}

namespace {

const char* const kNoSkin =
    "ProcessAWorker.run() - Unable to derive skin-mask calibration from the detected face ROI";

}  // namespace

HsvBand skin_band_from_hsv_pixels(const cv::Mat& hsv_pixels) {
  // Checked before the type, so that a lack of pixels surfaces as SkinCalibrationError and not as
  // a failed assertion.
  if (hsv_pixels.rows == 0) {
    throw SkinCalibrationError(kNoSkin);
  }
  CV_Assert(hsv_pixels.type() == CV_8UC1 && hsv_pixels.cols == 3);
  const auto n = static_cast<double>(hsv_pixels.rows);
  double mean[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  for (int r = 0; r < hsv_pixels.rows; ++r) {
    const auto* px = hsv_pixels.ptr<unsigned char>(r);
    for (int k = 0; k < 3; ++k) mean[k] += px[k];
  }
  for (double& m : mean) m /= n;
  // The squared deviations need the finished means, hence a second pass over the rows.
  for (int r = 0; r < hsv_pixels.rows; ++r) {
    const auto* px = hsv_pixels.ptr<unsigned char>(r);
    for (int k = 0; k < 3; ++k) {
      const double d = px[k] - mean[k];
      sq[k] += d * d;
    }
  }
  HsvBand band;
  for (int k = 0; k < 3; ++k) {
    const double s = std::sqrt(sq[k] / n);
    // Clipping comes before the cast because a double outside the range of unsigned char has no
    // defined conversion. Mean 10 with deviation 5 gives 0 to 30.
    band.low[k] = static_cast<unsigned char>(std::max(0.0, mean[k] - 4.0 * s));
    band.high[k] = static_cast<unsigned char>(std::min(255.0, mean[k] + 4.0 * s));
  }
  return band;
}

HsvBand calibrate_skin_band(const cv::Mat& roi) {
  if (roi.empty()) {
    throw SkinCalibrationError(kNoSkin);
  }
  CV_Assert(roi.type() == CV_8UC3);
  cv::Mat hsv;
  cv::cvtColor(roi, hsv, cv::COLOR_BGR2HSV);
  // Black in BGR is also (0, 0, 0) in HSV, and any other colour has a value above 0, so filtering
  // after the conversion drops exactly the black pixels.
  return skin_band_from_hsv_pixels(image_to_array(hsv));
}

std::string band_triple_text(const cv::Vec3b& values) {
  std::string text = "[";
  for (int k = 0; k < 3; ++k) {
    text += std::to_string(values[k]);
    text += k < 2 ? ", " : "]";
  }
  return text;
}

}  // namespace kestrovia
