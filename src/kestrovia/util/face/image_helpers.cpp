/*
 * Prepares image pixels for skin colour statistics. apply_mask blackens what lies outside an HSV
 * band, and image_to_array and skin_stats then treat an all-zero pixel as absent, so black is the
 * shared marker for "not skin".
 */
#include "kestrovia/util/face/image_helpers.h"

#include <limits>

#include <opencv2/imgproc.hpp>

namespace kestrovia {

FaceBox rect_to_bb(const dlib::rectangle& rect) {
  // dlib's right and bottom edges belong to the rectangle, so columns 10 to 19 give a width of 9
  // here.
  return {rect.left(), rect.top(), rect.right() - rect.left(), rect.bottom() - rect.top()};
}

MaskedImages apply_mask(const cv::Mat& image, const cv::Vec3b& lower_bound, const cv::Vec3b& upper_bound) {
  CV_Assert(!image.empty() && image.type() == CV_8UC3);
  cv::Mat converted;
  cv::cvtColor(image, converted, cv::COLOR_BGR2HSV);
  cv::Mat mask;
  cv::inRange(converted, cv::Scalar(lower_bound[0], lower_bound[1], lower_bound[2]),
              cv::Scalar(upper_bound[0], upper_bound[1], upper_bound[2]), mask);
  MaskedImages out;
  // The masked copies below write only the selected pixels; the others keep these zeros.
  out.masked_bgr = cv::Mat::zeros(image.size(), image.type());
  out.masked_hsv = cv::Mat::zeros(image.size(), image.type());
  image.copyTo(out.masked_bgr, mask);
  converted.copyTo(out.masked_hsv, mask);
  return out;
}

cv::Mat image_to_array(const cv::Mat& image) {
  const int channels = image.channels();
  // Changing the row count needs continuous data, so a view cut from a larger image is cloned
  // first. A 4 x 5 image with 3 channels becomes 20 rows of 3 columns.
  const cv::Mat flat = (image.isContinuous() ? image : image.clone()).reshape(1, static_cast<int>(image.total()));
  cv::Mat kept(0, channels, flat.type());
  for (int r = 0; r < flat.rows; ++r) {
    const cv::Mat row = flat.row(r);
    // One non-zero channel is enough to keep a pixel, so an HSV red with hue 0 stays.
    if (cv::countNonZero(row) > 0) {
      kept.push_back(row);
    }
  }
  return kept;
}

SkinStats skin_stats(const cv::Mat& masked_bgr) {
  CV_Assert(masked_bgr.type() == CV_8UC3);
  SkinStats stats;
  unsigned long long sums[3] = {0, 0, 0};
  for (int r = 0; r < masked_bgr.rows; ++r) {
    const auto* px = masked_bgr.ptr<cv::Vec3b>(r);
    for (int c = 0; c < masked_bgr.cols; ++c) {
      const cv::Vec3b& p = px[c];
      if (p[0] | p[1] | p[2]) {
        ++stats.pixels;
        sums[0] += p[0];
        sums[1] += p[1];
        sums[2] += p[2];
      }
    }
  }
  // Without pixels the division would have no meaning; NaN keeps "no skin" apart from a true mean
  // of 0.
  if (stats.pixels == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    stats.means = {nan, nan, nan};
  } else {
    const auto n = static_cast<double>(stats.pixels);
    stats.means = {static_cast<double>(sums[0]) / n, static_cast<double>(sums[1]) / n,
                   static_cast<double>(sums[2]) / n};
  }
  return stats;
}

}  // namespace kestrovia
