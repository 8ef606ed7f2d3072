// The frame server's JPEG encoder: what a decoder reads back is the picture, in its colours,
// as close to it as OpenCV's own encoding at the same quality.
#include "kestrovia/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kestrovia {
namespace {

cv::Mat textured(int rows, int cols, int type) {
  cv::Mat image(rows, cols, type);
  cv::RNG rng(11);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, {0, 0}, 2);
  return image;
}

TEST(JpegEncoder, DecodesToThePictureAsCloseAsOpenCvsEncoding) {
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
  JpegEncoder encoder;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> ours, theirs;
    ASSERT_TRUE(encoder.encode(c.image, c.quality, ours)) << c.name;
    ASSERT_TRUE(cv::imencode(".jpg", c.image, theirs, {cv::IMWRITE_JPEG_QUALITY, c.quality})) << c.name;
    const cv::Mat a = cv::imdecode(ours, cv::IMREAD_UNCHANGED);
    const cv::Mat b = cv::imdecode(theirs, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.size(), c.image.size()) << c.name;
    ASSERT_EQ(a.type(), b.type()) << c.name;
    // Against the picture as OpenCV reads it back from its own file (alpha dropped, 8 bits):
    // a swapped colour order or a wrong row step is far off; the faster DCT is not.
    cv::Mat picture;
    c.image.convertTo(picture, CV_8U, c.image.depth() == CV_16U ? 1.0 / 256 : 1.0);
    if (picture.channels() == 4) cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
    const double ours_psnr = cv::PSNR(a, picture);
    const double theirs_psnr = cv::PSNR(b, picture);
    EXPECT_GT(ours_psnr, theirs_psnr - 1.0) << c.name << ": " << ours_psnr << " dB against " << theirs_psnr;
    EXPECT_GT(cv::PSNR(a, b), 35.0) << c.name;
  }
  std::vector<std::uint8_t> none;
  EXPECT_THROW(encoder.encode(cv::Mat(), 85, none), cv::Exception);  // as cv::imencode
}

}  // namespace
}  // namespace kestrovia
