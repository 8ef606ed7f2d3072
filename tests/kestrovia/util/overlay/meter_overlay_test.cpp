/*
 * Tests the meter from its parts to the finished picture: gradient, rounded mask, label text, then
 * add_meter_overlay, which combines them on a frame. Most overlay cases use a 1280 x 720 frame,
 * where the bar covers columns 1160 to 1259 and rows 18 to 701, and the marker is 20 rows high.
 * Opacity 1 lets pixels be compared exactly, and a marker colour absent from the gradient shows
 * where the marker landed. Frames the bar cannot fit must come back as copies.
 */
#include "kestrovia/util/overlay/meter_overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

using namespace kestrovia;
using namespace kestrovia::util;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const BgrColor kMagenta = {255, 0, 255};  // a marker colour that no gradient row has

// Size and type are compared first because OpenCV cannot compare matrices that differ in them.
// reshape(1) spreads the channels into columns, as countNonZero accepts one channel only.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// The fixed seed makes two calls of the same size return identical pixels, which the last test
// relies on. The upper bound of 256 is exclusive.
cv::Mat noise_frame(int width = 1280, int height = 720) {
  cv::Mat frame(height, width, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

cv::Mat standard_gradient() { return create_meter_gradient(720, 0.95).gradient; }

// First row of the bar's centre column holding the marker colour.
int marker_top(const cv::Mat& out, int column = 1210) {
  // Scans downwards, so the result is the marker's top row, or -1 if it is absent. The match is
  // exact and needs an opaque marker.
  for (int y = 0; y < out.rows; ++y) {
    if (out.at<cv::Vec3b>(y, column) == cv::Vec3b(255, 0, 255)) return y;
  }
  return -1;
}

TEST(MeterGradient, RowsRunRedYellowGreen) {
  const MeterGradient small = create_meter_gradient(720);
  // The default height fraction is 0.8: 720 * 0.8 = 576.
  EXPECT_EQ(small.meter_height, 576);
  EXPECT_EQ(small.meter_width, 100);
  EXPECT_EQ(small.gradient.size(), cv::Size(100, 576));

  const MeterGradient g = create_meter_gradient(720, 0.95);
  ASSERT_EQ(g.gradient.rows, 684);
  // Colours are blue, green, red and fractions are cut off. Row 171 of 0 to 683 has green 510 *
  // 171 / 683 = 127.7, stored as 127; past the middle red falls the same way, 510 * 170 / 683 =
  // 126.9 giving 126 at row 513.
  const std::pair<int, cv::Vec3b> rows[] = {{0, {0, 0, 255}},     {171, {0, 127, 255}}, {341, {0, 254, 255}},
                                            {342, {0, 255, 254}}, {513, {0, 255, 126}}, {683, {0, 255, 0}}};
  for (const auto& [row, colour] : rows) {
    EXPECT_EQ(g.gradient.at<cv::Vec3b>(row, 0), colour) << row;
    EXPECT_EQ(g.gradient.at<cv::Vec3b>(row, 99), colour) << row;
  }
  // With one row there is no span to divide by, and the row takes the top colour, red.
  const MeterGradient one = create_meter_gradient(1, 1.0, 5);
  ASSERT_EQ(one.gradient.rows, 1);
  EXPECT_EQ(one.gradient.at<cv::Vec3b>(0, 4), cv::Vec3b(0, 0, 255));
  // 0.8 of one row truncates to zero, which gives an empty gradient rather than an error.
  EXPECT_EQ(create_meter_gradient(1, 0.8).gradient.rows, 0);
}

TEST(RoundedRectMask, CornersAndRadiusLimits) {
  const cv::Mat mask = _rounded_rect_mask(20, 100, 12);
  const std::pair<cv::Point, int> pixels[] = {{{0, 0}, 0},     {{99, 0}, 0},     {{10, 0}, 255},
                                              {{0, 10}, 255},  {{99, 10}, 255},  {{0, 19}, 0},
                                              {{99, 19}, 0},   {{50, 19}, 255}};
  for (const auto& [at, value] : pixels) EXPECT_EQ(mask.at<unsigned char>(at), value) << at;
  // The radius is limited to half the shorter side, so on a 20-row mask 12 and 500 both act as 10.
  EXPECT_TRUE(same_pixels(mask, _rounded_rect_mask(20, 100, 10)));
  EXPECT_TRUE(same_pixels(mask, _rounded_rect_mask(20, 100, 500)));
  EXPECT_EQ(cv::countNonZero(_rounded_rect_mask(7, 9, 0)), 63);
  // Mask edges are not smoothed; the exact comparison in OpaqueMeterFillsExactlyTheMasks needs
  // values of 0 or 255 only.
  EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
}

TEST(MeterLabel, LiveAndCountdown) {
  Constants shown;
  shown.SHOW_LIVE_RSA_LABEL = true;
  phys_data_dict live = phys_data_dict::create(0.0, 15.0);
  live.color_red = 180;
  live.rsa_mag = 6.83;
  live.rsa_base = 6.5;
  const display_dict display;
  // Default constants leave the label off, even with live values present.
  EXPECT_EQ(build_meter_label(live, display, Constants()), std::nullopt);
  EXPECT_EQ(build_meter_label(live, display, shown), (MeterLabel{"6.8", {0, 0, 220}, " /6.5", {255, 255, 255}}));
  // A reading equal to the baseline still counts as red; it has to fall below the baseline to turn
  // green.
  live.rsa_mag = 6.5;
  EXPECT_EQ(build_meter_label(live, display, shown)->left_color, (BgrColor{0, 0, 220}));
  live.rsa_mag = 6.2;
  EXPECT_EQ(build_meter_label(live, display, shown)->left_color, (BgrColor{0, 200, 0}));
  live.rsa_mag = std::numeric_limits<double>::infinity();
  EXPECT_EQ(build_meter_label(live, display, shown)->left_text, "inf");

  phys_data_dict warming = phys_data_dict::create(0.0, 15.0);
  EXPECT_EQ(build_meter_label(warming, display, shown), std::nullopt) << "no pulse measured yet";
  warming.pulse_amplitude = 0.4;
  // color_red stays unset here, so the countdown is shown in spite of the two known values.
  warming.rsa_mag = 6.0;  // the meter is live only with all three values known
  warming.rsa_base = 6.0;
  struct Counts {
    int rsa_fill, rsa_size, baseline_fill, baseline_size;
    const char* text;
  };
  // Missing frames of both buffers are added, divided by the rate of 15 and rounded up: (750 +
  // 900) / 15 = 110 s, 16 / 15 gives 2 s and 15 / 15 gives 1 s. Overfull or zero-sized buffers
  // give 0 s.
  for (const Counts& c : {Counts{0, 750, 0, 900, "110s"}, Counts{749, 750, 900, 900, "1s"},
                          Counts{734, 750, 900, 900, "2s"}, Counts{735, 750, 900, 900, "1s"},
                          Counts{750, 750, 900, 900, "0s"}, Counts{800, 750, 950, 900, "0s"},
                          Counts{0, 0, 0, 0, "0s"}}) {
    display_dict counts;
    counts.rsa_fill = c.rsa_fill;
    counts.rsa_size = c.rsa_size;
    counts.baseline_fill = c.baseline_fill;
    counts.baseline_size = c.baseline_size;
    EXPECT_EQ(build_meter_label(warming, counts, shown), (MeterLabel{c.text, {0, 0, 0}, "", {0, 0, 0}}));
  }
}

TEST(MeterOverlay, MarkerPositionFollowsScale) {
  // The top row is 18 + 332 * (1 - scale / 255), truncated: scale 1 gives 348.7, so 348, and -1
  // gives 351.3, so 351. Scales beyond 255 either way are clamped and NaN is placed like 0.
  const std::pair<double, int> cases[] = {{0, 350}, {1, 348}, {-1, 351}, {255, 18}, {-255, 682},
                                          {300, 18}, {-300, 682}, {kNaN, 350}};
  const cv::Mat frame = noise_frame();
  for (const auto& [scale, y0] : cases) {
    const cv::Mat out = add_meter_overlay(frame, scale, standard_gradient(), 100, kMagenta, 1.0);
    EXPECT_EQ(marker_top(out), y0) << "scale " << scale;
  }
  EXPECT_TRUE(same_pixels(add_meter_overlay(frame, 300, standard_gradient(), 100, kMagenta, 0.7),
                          add_meter_overlay(frame, 255, standard_gradient(), 100, kMagenta, 0.7)));
  EXPECT_TRUE(same_pixels(add_meter_overlay(frame, -300, standard_gradient(), 100, kMagenta, 0.7),
                          add_meter_overlay(frame, -255, standard_gradient(), 100, kMagenta, 0.7)));
}

// Opaque meter: gradient inside the bar mask, marker colour inside the marker mask, frame
// everywhere else; the input frame is left as it was.
TEST(MeterOverlay, OpaqueMeterFillsExactlyTheMasks) {
  const cv::Mat frame = noise_frame();
  const cv::Mat before = frame.clone();
  const cv::Mat gradient = standard_gradient();
  const cv::Mat out = add_meter_overlay(frame, 0, gradient, 100, kMagenta, 1.0);
  EXPECT_TRUE(same_pixels(frame, before));

  cv::Mat expected = frame.clone();
  // The bar starts at 1280 - 100 - 20 = 1160 and (720 - 684) / 2 = 18; the centred marker starts
  // at 18 + (684 - 20) / 2 = 350.
  const cv::Rect bar(1160, 18, 100, 684), marker(1160, 350, 100, 20);
  gradient.copyTo(expected(bar), _rounded_rect_mask(684, 100, 12));
  cv::Mat(marker.size(), CV_8UC3, cv::Scalar(255, 0, 255)).copyTo(expected(marker), _rounded_rect_mask(20, 100, 12));
  EXPECT_TRUE(same_pixels(out, expected));
}

TEST(MeterOverlay, TranslucentBlendRoundsPerChannel) {
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 100, 201));
  const cv::Mat grey(684, 100, CV_8UC3, cv::Scalar::all(128));
  // Scale 255 moves the marker to rows 18 to 37, so row 400 shows the bar alone and row 25 shows
  // both layers.
  const cv::Mat out = add_meter_overlay(frame, 255, grey, 100, {0, 0, 0}, 0.25);
  // 0.75 * frame + 0.25 * 128 on the bar; the marker lies on the blended bar.
  EXPECT_EQ(out.at<cv::Vec3b>(400, 1210), cv::Vec3b(40, 107, 183));
  // The second blend starts from the rounded first one: 0.75 * (40, 107, 183) = (30, 80.25,
  // 137.25).
  EXPECT_EQ(out.at<cv::Vec3b>(25, 1210), cv::Vec3b(30, 80, 137));
  EXPECT_EQ(out.at<cv::Vec3b>(400, 1159), cv::Vec3b(10, 100, 201)) << "left of the bar";
  EXPECT_EQ(out.at<cv::Vec3b>(18, 1160), cv::Vec3b(10, 100, 201)) << "rounded corner";
}

TEST(MeterOverlay, CallerGradientUsedOnlyAtTheWantedSize) {
  const cv::Mat frame = noise_frame();
  const cv::Mat grey(684, 100, CV_8UC3, cv::Scalar::all(128));
  EXPECT_EQ(add_meter_overlay(frame, 255, grey, 100, kMagenta, 1.0).at<cv::Vec3b>(400, 1210), cv::Vec3b(128, 128, 128));
  const cv::Mat standard = add_meter_overlay(frame, 255, cv::Mat(), 100, kMagenta, 1.0);
  // One has the wrong height and the other the wrong width; either way the result equals that of
  // an empty gradient, for which the standard one is built.
  for (const cv::Mat& wrong : {cv::Mat(576, 100, CV_8UC3, cv::Scalar::all(128)),
                               cv::Mat(684, 90, CV_8UC3, cv::Scalar::all(128))}) {
    EXPECT_TRUE(same_pixels(add_meter_overlay(frame, 255, wrong, 100, kMagenta, 1.0), standard));
  }
  // Frame row 400 is gradient row 382, as the bar starts at row 18.
  EXPECT_EQ(standard.at<cv::Vec3b>(400, 1210), standard_gradient().at<cv::Vec3b>(400 - 18, 50));
}

TEST(MeterOverlay, LabelText) {
  const cv::Mat frame = noise_frame();
  const MeterLabel countdown{"110s", {0, 0, 0}, "", {0, 0, 0}};
  const MeterLabel live{"6.8", {0, 0, 220}, " /6.5", {255, 255, 255}};
  const cv::Rect marker(1160, 350, 100, 20);

  // The two calls differ only in the label, so the pixels that differ are the text itself.
  const cv::Mat plain = add_meter_overlay(frame, 0, standard_gradient(), 100, {255, 255, 255}, 1.0);
  const cv::Mat labelled =
      add_meter_overlay(frame, 0, standard_gradient(), 100, {255, 255, 255}, 1.0, 0.95, 20, 20, 12, countdown);
  cv::Mat changed;
  cv::cvtColor(plain != labelled, changed, cv::COLOR_BGR2GRAY);
  const cv::Rect ink = cv::boundingRect(changed);
  EXPECT_GT(cv::countNonZero(changed), 20);
  // The intersection equals the ink box only if that box lies wholly inside the marker.
  EXPECT_EQ(ink & marker, ink) << "text drawn outside the marker";
  EXPECT_NEAR(ink.x + ink.width / 2.0, 1210, 3) << "text centred";

  // Both parts of the live label are drawn: red digits, then white " /6.5" on black.
  const cv::Mat dark = add_meter_overlay(frame, 0, standard_gradient(), 100, {0, 0, 0}, 1.0, 0.95, 20, 20, 12, live);
  cv::Mat red, white;
  // The ranges are wide because smoothed glyph edges mix the text colour with the black marker.
  cv::inRange(dark(marker), cv::Scalar(0, 0, 120), cv::Scalar(40, 40, 255), red);
  cv::inRange(dark(marker), cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), white);
  EXPECT_GT(cv::countNonZero(red), 5);
  EXPECT_GT(cv::countNonZero(white), 5);
  EXPECT_LT(cv::boundingRect(red).x, cv::boundingRect(white).x);

  // alpha 0 leaves the frame as it was, labels included.
  for (const auto& label : {countdown, live}) {
    EXPECT_TRUE(same_pixels(
        add_meter_overlay(frame, 0, standard_gradient(), 100, {255, 255, 255}, 0.0, 0.95, 20, 20, 12, label), frame));
  }
  // No text on a marker under 8 pixels high, whatever the label.
  EXPECT_TRUE(same_pixels(
      add_meter_overlay(frame, 0, standard_gradient(), 100, {255, 255, 255}, 1.0, 0.95, 20, 7, 12, countdown),
      add_meter_overlay(frame, 0, standard_gradient(), 100, {255, 255, 255}, 1.0, 0.95, 20, 7, 12)));
  // On 8 rows the bar has 7, as 7.6 is truncated, so a marker high enough for text has no room.
  const cv::Mat low = noise_frame(300, 8);
  EXPECT_TRUE(same_pixels(add_meter_overlay(low, 0, cv::Mat(), 100, {255, 255, 255}, 1.0, 0.95, 20, 20, 12, countdown),
                          add_meter_overlay(low, 0, cv::Mat(), 100, {255, 255, 255}, 1.0)));
}

TEST(MeterOverlay, NarrowAndUnfitFrames) {
  // Between meter_width and meter_width + right_padding wide: the bar starts at column 0.
  const cv::Mat narrow = noise_frame(110, 200);
  const cv::Mat out = add_meter_overlay(narrow, 255, cv::Mat(), 100, kMagenta, 1.0);
  // The bar is 190 of 200 rows, so it starts at row 5, and scale 255 puts the marker at its top.
  EXPECT_EQ(marker_top(out, 50), 5);
  EXPECT_EQ(out.at<cv::Vec3b>(100, 105), narrow.at<cv::Vec3b>(100, 105));

  // Frames the bar cannot fit come back as unchanged copies.
  const cv::Mat unfit[] = {noise_frame(90, 200), noise_frame(300, 1), cv::Mat(200, 300, CV_8UC4, cv::Scalar::all(9))};
  for (const cv::Mat& frame : unfit) {
    const cv::Mat copy = add_meter_overlay(frame, 0, cv::Mat(), 100, kMagenta, 1.0);
    EXPECT_TRUE(same_pixels(copy, frame));
    // The copy must own its pixels, or drawing on the result would change the caller's frame.
    EXPECT_NE(copy.data, frame.data);
  }
  // A height fraction of 1.5 asks for 1080 rows on a 720-row frame.
  EXPECT_TRUE(same_pixels(add_meter_overlay(noise_frame(), 0, cv::Mat(), 100, kMagenta, 1.0, 1.5), noise_frame()));
}

}  // namespace
