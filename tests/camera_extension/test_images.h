// Small image helpers shared by the extension's tests.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace test_images {

// BGR image whose top-left split_x x split_y block is `inside` and the rest `outside`.
inline cv::Mat two_tone(int width, int height, int split_x, int split_y, cv::Scalar inside,
                        cv::Scalar outside) {
  cv::Mat image(height, width, CV_8UC3, outside);
  image(cv::Rect(0, 0, split_x, split_y)).setTo(inside);
  return image;
}

inline std::vector<std::uint8_t> jpeg(const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
  return bytes;
}

// BGRA pixel at (x, y) of a buffer with the given row stride.
inline cv::Vec4b pixel(const std::vector<std::uint8_t>& buffer, std::size_t bytes_per_row, int x,
                       int y) {
  const auto* p = buffer.data() + y * bytes_per_row + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline bool near(cv::Vec4b got, cv::Scalar bgr, int tolerance = 12) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - static_cast<int>(bgr[c])) > tolerance) return false;
  }
  return got[3] == 255;
}

}  // namespace test_images
