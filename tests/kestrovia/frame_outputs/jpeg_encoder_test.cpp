// The frame server's JPEG encoder against OpenCV's own: the same picture after decoding.
#include "kestrovia/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kestrovia {
namespace {

cv::Mat textured(int rows, int cols, int type) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(11);
  // The upper bound is exclusive, and the fixed seed gives the same picture on each run. The
  // 16-bit image gets values from 0 to 255 too.
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, {0, 0}, 2);
  return image;
}

TEST(JpegEncoder, DecodesToWhatOpenCvsEncodingDecodesTo) {
  // The region cut from this image keeps the parent's row step: 1500 bytes, though 320 pixels fill
  // only 960. An encoder that took its rows as contiguous would skew the picture.
  const cv::Mat wide = textured(300, 500, CV_8UC3);
  struct Case {
    const char* name;
    cv::Mat image;
    int quality;
  } cases[] = {
      {"BGR", textured(240, 426, CV_8UC3), 85},
      {"BGR, odd size", textured(121, 77, CV_8UC3), 85},
      {"BGR, a region of a larger image", wide(cv::Rect(13, 7, 320, 200)), 85},
      {"gray", textured(240, 426, CV_8UC1), 85},
      {"BGRA", textured(240, 426, CV_8UC4), 85},
      {"quality 0", textured(64, 64, CV_8UC3), 0},
      {"quality 100", textured(64, 64, CV_8UC3), 100},
      {"16-bit, through OpenCV", textured(64, 64, CV_16UC3), 85},
  };
  // One encoder serves all cases in turn, so state left over from another size, channel count or
  // quality would show up as a difference.
  JpegEncoder encoder;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> ours, theirs;
    ASSERT_TRUE(encoder.encode(c.image, c.quality, ours)) << c.name;
    ASSERT_TRUE(cv::imencode(".jpg", c.image, theirs, {cv::IMWRITE_JPEG_QUALITY, c.quality})) << c.name;
    const cv::Mat a = cv::imdecode(ours, cv::IMREAD_UNCHANGED);
    const cv::Mat b = cv::imdecode(theirs, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.size(), c.image.size()) << c.name;
    // Compared with the other decoded image, not with the input, since a BGRA or 16-bit input does
    // not come back in its own type.
    ASSERT_EQ(a.type(), b.type()) << c.name;
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << c.name;
  }
  std::vector<std::uint8_t> none;
  EXPECT_THROW(encoder.encode(cv::Mat(), 85, none), cv::Exception);  // as cv::imencode
}

}  // namespace
}  // namespace kestrovia
