// One annotated frame, meter and banner, written as PNG and read back by another decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrovia/util/banner/banner_state.h"
#include "kestrovia/util/banner/warning_banner.h"
#include "kestrovia/util/overlay/meter_overlay.h"

using namespace kestrovia::util;

namespace {

// If popen fails the pipe is null, the loop is skipped and the result is empty; the caller then
// reads zero rows and its size assertion fails. The command's exit status is not reported. Lines
// longer than the buffer arrive in pieces and are joined.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  return output;
}

TEST(AnnotatedFrame, PngReadBackMatches) {
  // A smooth background so that every blend shows.
  cv::Mat frame(720, 1280, CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    // No channel wraps at this size: x / 5 reaches 255, y / 3 reaches 239 and 200 - y / 4 goes
    // down to 21.
    for (int x = 0; x < frame.cols; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 5, y / 3, 200 - y / 4);
  }
  const MeterGradient gradient = create_meter_gradient(720, 0.95);
  cv::Mat out = add_meter_overlay(frame, 60, gradient.gradient, gradient.meter_width, {255, 255, 255}, 0.9, 0.95,
                                  20, 20, 12, MeterLabel{"110s", {0, 0, 0}, "", {0, 0, 0}});
  WarningBanner banner;
  out = banner.add_warning_banner(out, std::string(CAUSE_COPY.at("face")));

  const std::string path = std::string(KESTROVIA_BINARY_DIR) + "/tests/kestrovia/util/overlay/annotated_frame.png";
  ASSERT_TRUE(cv::imwrite(path, out));

  const cv::Point points[] = {{640, 44}, {1210, 300}, {1210, 700}, {100, 100}, {1161, 19}};
  std::ostringstream command;
  command << "/usr/bin/python3 " << KESTROVIA_SOURCE_DIR << "/tests/kestrovia/util/overlay/read_png.py " << path;
  // Points go out as x,y and the colours come back in the same order, which the reading loop below
  // depends on.
  for (const cv::Point& p : points) command << ' ' << p.x << ',' << p.y;
  std::istringstream read(run(command.str()));

  int rows = 0, cols = 0, channels = 0;
  read >> rows >> cols >> channels;
  ASSERT_EQ(rows, 720);
  ASSERT_EQ(cols, 1280);
  ASSERT_EQ(channels, 3);
  // cv::sum returns doubles, but a channel total is at most 1280 * 720 * 255 = 235008000, so the
  // casts to integer are exact.
  const cv::Scalar sums = cv::sum(out);
  long long red = 0, green = 0, blue = 0;
  read >> red >> green >> blue;
  // The reader reports red, green, blue while OpenCV stores blue first, so index 2 is red.
  EXPECT_EQ(red, static_cast<long long>(sums[2]));
  EXPECT_EQ(green, static_cast<long long>(sums[1]));
  EXPECT_EQ(blue, static_cast<long long>(sums[0]));
  for (const cv::Point& p : points) {
    int r = -1, g = -1, b = -1;
    read >> r >> g >> b;
    EXPECT_EQ(cv::Vec3b(b, g, r), out.at<cv::Vec3b>(p)) << p;
  }
  // The banner darkened the top strip, the meter coloured the bar.
  EXPECT_NE(out.at<cv::Vec3b>(44, 640), frame.at<cv::Vec3b>(44, 640));
  // Row 700 is almost the last of the bar, the green end of the gradient; at opacity 0.9 the bar
  // alone contributes about 229.
  EXPECT_GT(out.at<cv::Vec3b>(700, 1210)[1], 200);
}

}  // namespace
