/*
 * Checks the face helpers: landmark conversion, colour masking, polygon cutting, skin calibration,
 * debug views and spare image tools. Most tests feed small images of known colours and compare
 * exact pixels or sizes, and both polygon tests share the face laid out by grid_landmarks. Debug
 * views are observed through a process-wide sink that SinkCapture installs and clears.
 * WithoutDisplay works the other way: with no sink and no DISPLAY, the window calls themselves
 * have to fail.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/util/face/debug_views.h"
#include "kestrovia/util/face/face_polygon.h"
#include "kestrovia/util/face/image_helpers.h"
#include "kestrovia/util/face/skin_calibration.h"
#include "kestrovia/util/face/spare_image_tools.h"

namespace kestrovia {
namespace {

// The arguments follow OpenCV's channel order, blue first.
cv::Mat pixel(unsigned char b, unsigned char g, unsigned char r) { return cv::Mat(1, 1, CV_8UC3, cv::Scalar(b, g, r)); }

TEST(RectToBb, GivesPositionAndSizeWithoutClipping) {
  // Sizes are plain corner differences, 110 - 10 = 100, where dlib's own width counts both edges
  // and gives 101. A negative corner stays, so the second width is 30 - (-5) = 35.
  EXPECT_EQ(rect_to_bb(dlib::rectangle(10, 20, 110, 140)), (FaceBox{10, 20, 100, 120}));
  EXPECT_EQ(rect_to_bb(dlib::rectangle(-5, -7, 30, 40)), (FaceBox{-5, -7, 35, 47}));
}

TEST(ShapeToArray, KeepsEveryLandmarkInOrderEvenOutsideTheImage) {
  std::vector<dlib::point> parts;
  // The points lie far outside the 10 x 10 rectangle and differ for each index, so clipping or
  // reordering would show.
  for (int i = 0; i < 68; ++i) parts.emplace_back(i * 3 - 10, 1000 - i);
  const dlib::full_object_detection shape(dlib::rectangle(0, 0, 10, 10), parts);
  const auto coords = shape_to_array(shape);
  for (int i = 0; i < 68; ++i) {
    EXPECT_EQ(coords[i].x, i * 3 - 10);
    EXPECT_EQ(coords[i].y, 1000 - i);
  }
  // Five landmarks instead of 68 must be refused, not padded.
  const dlib::full_object_detection short_shape(dlib::rectangle(0, 0, 10, 10), std::vector<dlib::point>(5));
  EXPECT_THROW(shape_to_array(short_shape), std::invalid_argument);
}

TEST(ApplyMask, DefaultBandKeepsInBandPixelsOnlyWithInclusiveBounds) {
  struct Case {
    cv::Vec3b bgr;
    bool kept;
    cv::Vec3b hsv;  // expected in masked_hsv when kept
  };
  // In OpenCV's 8-bit HSV the hue is in half degrees, so blue at 240 degrees is 120. The value is
  // the largest channel: {0, 0, 80} has value 80 and full saturation 255.
  const std::vector<Case> cases = {
      {{0, 0, 255}, true, {0, 255, 255}},   // pure red
      {{255, 0, 0}, false, {}},             // pure blue, hue 120
      {{100, 100, 100}, false, {}},         // grey, saturation 0
      {{0, 0, 79}, false, {}},              // value 79
      {{0, 0, 80}, true, {0, 255, 80}},     // value 80, the lower bound
  };
  for (const auto& c : cases) {
    const auto out = apply_mask(pixel(c.bgr[0], c.bgr[1], c.bgr[2]));
    const cv::Vec3b got_bgr = out.masked_bgr.at<cv::Vec3b>(0, 0);
    const cv::Vec3b got_hsv = out.masked_hsv.at<cv::Vec3b>(0, 0);
    SCOPED_TRACE(testing::Message() << "bgr " << c.bgr);
    // cv::Vec3b() is all zero, which is what a rejected pixel becomes in both output images.
    EXPECT_EQ(got_bgr, c.kept ? c.bgr : cv::Vec3b());
    EXPECT_EQ(got_hsv, c.kept ? c.hsv : cv::Vec3b());
  }
  // A lower hue above the upper hue selects nothing: the interval is not circular.
  const auto none = apply_mask(pixel(0, 0, 255), {170, 0, 0}, {10, 255, 255});
  // countNonZero takes a single channel only, so the three channels are first viewed as one wider
  // one.
  EXPECT_EQ(cv::countNonZero(none.masked_bgr.reshape(1)), 0);
  EXPECT_THROW(apply_mask(cv::Mat()), cv::Exception);
}

TEST(ImageToArray, KeepsNonBlackPixelsInRowMajorOrderWithTheInputDepth) {
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  // One non-zero channel is enough to keep a pixel, and this one comes first because row 0 is
  // scanned before row 1.
  img.at<cv::Vec3b>(0, 1) = {0, 0, 1};
  img.at<cv::Vec3b>(1, 1) = {5, 6, 7};
  const cv::Mat arr = image_to_array(img);
  ASSERT_EQ(arr.rows, 2);
  ASSERT_EQ(arr.cols, 3);
  EXPECT_EQ(arr.type(), CV_8UC1);
  EXPECT_EQ(arr.at<unsigned char>(0, 2), 1);
  // Neither value can be negative, so a sum of 0 proves both are 0.
  EXPECT_EQ(arr.at<unsigned char>(0, 0) + arr.at<unsigned char>(0, 1), 0);
  EXPECT_EQ(arr.at<unsigned char>(1, 0), 5);
  EXPECT_EQ(arr.at<unsigned char>(1, 1), 6);
  EXPECT_EQ(arr.at<unsigned char>(1, 2), 7);

  const cv::Mat black16 = cv::Mat::zeros(3, 4, CV_16UC3);
  // With no pixel to keep, the result has no rows but still three columns and the 16-bit depth of
  // the input.
  const cv::Mat empty = image_to_array(black16);
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.cols, 3);
  EXPECT_EQ(empty.depth(), CV_16U);
}

TEST(SkinStats, MatchesThePixelListAndItsColumnMeans) {
  cv::Mat img(37, 53, CV_8UC3);
  cv::RNG rng(7);
  // The upper bound is exclusive, so channels are 0, 1 or 2 and about 1 pixel in 27 is black, some
  // 73 of 1961. The fixed seed repeats the same image on each run.
  rng.fill(img, cv::RNG::UNIFORM, 0, 3);  // many all-zero pixels
  const cv::Mat arr = image_to_array(img);
  const SkinStats stats = skin_stats(img);
  ASSERT_EQ(stats.pixels, arr.rows);
  cv::Mat means;
  // Reducing along dimension 0 averages the rows into one row of three doubles, computed
  // independently of skin_stats.
  cv::reduce(arr, means, 0, cv::REDUCE_AVG, CV_64F);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(stats.means[k], means.at<double>(0, k));

  const SkinStats none = skin_stats(cv::Mat::zeros(4, 4, CV_8UC3));
  EXPECT_EQ(none.pixels, 0);
  // A mean over no pixels is nan, which keeps it apart from a real mean of 0.
  EXPECT_TRUE(std::isnan(none.means[0]) && std::isnan(none.means[1]) && std::isnan(none.means[2]));
}

// Lays out the 68 points. The jaw runs from (20, 60) down to (100, 156) at point 8 and up again to
// (180, 60).
LandmarkArray<> grid_landmarks() {
  // A plausible frontal layout in a 200 x 200 image.
  LandmarkArray<> s{};
  for (int i = 0; i <= 16; ++i) s[i] = {20 + i * 10, 60 + (i <= 8 ? i : 16 - i) * 12};  // jaw
  for (int i = 17; i <= 26; ++i) s[i] = {40 + (i - 17) * 13, 50};                         // brows
  for (int i = 27; i <= 30; ++i) s[i] = {100, 60 + (i - 27) * 10};                        // bridge 60..90
  for (int i = 31; i <= 35; ++i) s[i] = {85 + (i - 31) * 8, 100};                         // nose base
  const int eye_l[6][2] = {{60, 70}, {65, 66}, {75, 66}, {80, 70}, {75, 74}, {65, 74}};
  for (int i = 0; i < 6; ++i) s[36 + i] = {eye_l[i][0], eye_l[i][1]};
  // The right eye is the left one moved by 60, so its fourth point is at 80 + 60 = 140.
  for (int i = 0; i < 6; ++i) s[42 + i] = {eye_l[i][0] + 60, eye_l[i][1]};
  for (int i = 48; i <= 67; ++i) s[i] = {80 + (i - 48) * 2, 130};
  // Replaces two points set by the loop above: the face outline runs through both mouth corners.
  s[48] = {75, 125};
  s[54] = {125, 125};
  return s;
}

TEST(FacePolygon, FollowsTheLandmarkOrderWithAForeheadBand) {
  const auto s = grid_landmarks();
  const FaceRegions regions = face_regions(s);
  EXPECT_EQ(regions.forehead_height, 30);
  // The outline goes down one side of the jaw, in to mouth corner 48, along the nose base, out to
  // corner 54 and up the other side. Jaw points 6 to 10 are skipped, which leaves mouth and chin
  // outside.
  const std::vector<int> order = {0, 1, 2, 3, 4, 5, 48, 31, 32, 33, 34, 35, 54, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(regions.face_poly.size(), order.size() + 2);
  for (size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(regions.face_poly[k], cv::Point(static_cast<int>(s[order[k]].x), static_cast<int>(s[order[k]].y)));
  }
  // The forehead points close the outline from right to left, so it does not cross itself: point
  // 26 is at x = 40 + 9 * 13 = 157, and its y goes from 50 to 20.
  EXPECT_EQ(regions.face_poly[19], cv::Point(157, 20));  // point 26 raised by 30
  EXPECT_EQ(regions.face_poly[20], cv::Point(40, 20));   // point 17 raised by 30
  ASSERT_EQ(regions.left_eye.size(), 6u);
  EXPECT_EQ(regions.left_eye[0], cv::Point(60, 70));
  EXPECT_EQ(regions.right_eye[3], cv::Point(140, 70));
}

TEST(FacePolygon, FaceImageKeepsSkinAndBlanksEyesMouthAndOutside) {
  const cv::Mat frame(200, 200, CV_8UC3, cv::Scalar(40, 90, 160));
  const cv::Mat face = face_image(frame, face_regions(grid_landmarks()));
  // at() takes row before column, so this is y 35, x 100, between the raised edge at 20 and the
  // brows at 50.
  EXPECT_EQ(face.at<cv::Vec3b>(35, 100), cv::Vec3b(40, 90, 160));  // forehead band
  EXPECT_EQ(face.at<cv::Vec3b>(85, 50), cv::Vec3b(40, 90, 160));   // cheek
  EXPECT_EQ(face.at<cv::Vec3b>(70, 70), cv::Vec3b(0, 0, 0));       // left eye
  EXPECT_EQ(face.at<cv::Vec3b>(70, 130), cv::Vec3b(0, 0, 0));      // right eye
  // At x 100 the outline turns back at the nose base, y 100, so y 140 is outside it.
  EXPECT_EQ(face.at<cv::Vec3b>(140, 100), cv::Vec3b(0, 0, 0));     // mouth and chin
  EXPECT_EQ(face.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));         // outside
  EXPECT_EQ(frame.at<cv::Vec3b>(70, 70), cv::Vec3b(40, 90, 160));  // input untouched
}

TEST(CutFaceBox, KeepsOnlyThePartInsideTheFrame) {
  struct Case {
    FaceBox box;
    cv::Rect expected;
  };
  const cv::Size frame(426, 240);
  // Cutting shrinks the size along with the position: a box at -20 of width 80 becomes 60 wide
  // from 0, and one at 380 keeps 426 - 380 = 46. A box wholly to the right ends at the frame edge
  // with width 0, never a negative width.
  const std::vector<Case> cases = {
      {{100, 50, 80, 90}, {100, 50, 80, 90}},
      {{-20, 50, 80, 90}, {0, 50, 60, 90}},
      {{100, -30, 80, 90}, {100, 0, 80, 60}},
      {{380, 200, 80, 90}, {380, 200, 46, 40}},
      {{-10, -10, 500, 300}, {0, 0, 426, 240}},
      {{500, 50, 80, 90}, {426, 50, 0, 90}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_face_box(c.box, frame), c.expected) << c.box.x << "," << c.box.y;
  }
}

TEST(SkinCalibration, BandIsMeanPlusMinusFourDeviationsClippedAndTruncated) {
  // Two values per channel in equal numbers: mean (a+b)/2, population deviation |a-b|/2.
  cv::Mat hsv(4, 3, CV_8UC1);
  // The columns are hue, saturation and value, with means 10, 200 and 100.5 and deviations 3, 20
  // and 10.5. Dividing by n - 1 instead would make the hue deviation about 3.46 and the upper hue
  // 23, so the test tells the two formulas apart.
  const unsigned char rows[4][3] = {{7, 180, 90}, {13, 220, 111}, {7, 180, 90}, {13, 220, 111}};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) hsv.at<unsigned char>(r, k) = rows[r][k];
  const HsvBand band = skin_band_from_hsv_pixels(hsv);
  // hue 10 +- 12 -> 0 (raised from -2) .. 22; saturation 200 +- 80 -> 120 .. 255 (lowered from 280);
  // value 100.5 +- 42 -> 58 .. 142 (58.5 and 142.5 truncated).
  EXPECT_EQ(band.low, cv::Vec3b(0, 120, 58));
  EXPECT_EQ(band.high, cv::Vec3b(22, 255, 142));
  EXPECT_EQ(band_triple_text(band.low), "[0, 120, 58]");
}

TEST(SkinCalibration, IgnoresPureBlackPixelsAndFailsWithoutSkin) {
  cv::Mat roi(10, 10, CV_8UC3, cv::Scalar(60, 110, 180));
  const HsvBand uniform = calibrate_skin_band(roi);
  // Blackens 40 of the 100 pixels. If they counted, the mean would move and the band would widen.
  roi(cv::Rect(0, 0, 10, 4)).setTo(cv::Scalar(0, 0, 0));
  const HsvBand with_black = calibrate_skin_band(roi);
  EXPECT_EQ(uniform.low, with_black.low);
  EXPECT_EQ(uniform.high, with_black.high);
  EXPECT_EQ(uniform.low, uniform.high);  // one colour: zero deviation

  // A single pixel of value 1 among 59 others is enough to move the lower bound.
  roi(cv::Rect(0, 4, 1, 1)).setTo(cv::Scalar(0, 0, 1));  // very dark, but not black: counts
  EXPECT_NE(calibrate_skin_band(roi).low, with_black.low);

  // The try block is there because the message is compared as well as the type.
  try {
    calibrate_skin_band(cv::Mat::zeros(5, 5, CV_8UC3));
    FAIL() << "no error";
  } catch (const SkinCalibrationError& e) {
    EXPECT_STREQ(e.what(),
                 "ProcessAWorker.run() - Unable to derive skin-mask calibration from the detected face ROI");
  }
  // An empty image gives the calibration error here, whereas apply_mask lets OpenCV's own
  // exception through.
  EXPECT_THROW(calibrate_skin_band(cv::Mat()), SkinCalibrationError);
}

// Stores what the debug views would show. The sink captures this, so the object must stay where it
// is and outlive the calls that use it.
struct SinkCapture {
  std::vector<std::pair<std::string, cv::Mat>> shown;
  SinkCapture() {
    // Copying a cv::Mat shares its pixels, so clone() keeps the picture even if its buffer is
    // reused.
    set_debug_view_sink([this](const std::string& name, const cv::Mat& img) { shown.emplace_back(name, img.clone()); });
  }
  // A sink left in place would point at a dead object and would also catch the views that
  // WithoutDisplay expects to fail.
  ~SinkCapture() { set_debug_view_sink({}); }
};

TEST(DebugViews, DrawNothingWhileSwitchedOffOrWithoutImage) {
  SinkCapture sink;
  // The first pair of calls has images but is switched off; the second is switched on but has
  // empty images. Either condition alone suppresses the view.
  Constants off;
  off.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = false;
  _show_debug_calibration_image("x", cv::Mat(5, 5, CV_8UC3), 3, off);
  _show_debug_hsv_array("y", cv::Mat(5, 3, CV_8UC1), 32, 8, off);
  Constants on;
  on.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = true;
  _show_debug_calibration_image("x", cv::Mat(), 3, on);
  _show_debug_hsv_array("y", cv::Mat(), 32, 8, on);
  EXPECT_TRUE(sink.shown.empty());
}

TEST(DebugViews, MagnifyAndTileAsTheViewsDefine) {
  SinkCapture sink;
  Constants on;
  on.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = true;
  cv::Mat img(50, 100, CV_8UC3, cv::Scalar(1, 2, 3));
  // At scale 3 this corner pixel fills rows and columns 0 to 2, so (2, 2) has its colour and (3,
  // 3) that of its neighbour. Smoothing would blend the two.
  img.at<cv::Vec3b>(0, 0) = {9, 9, 9};
  _show_debug_calibration_image("unscaled", img, 1, on);
  _show_debug_calibration_image("scaled", img, 3, on);
  ASSERT_EQ(sink.shown.size(), 2u);
  EXPECT_EQ(sink.shown[0].second.size(), cv::Size(100, 50));
  EXPECT_EQ(sink.shown[1].first, "scaled");
  EXPECT_EQ(sink.shown[1].second.size(), cv::Size(300, 150));
  EXPECT_EQ(sink.shown[1].second.at<cv::Vec3b>(2, 2), cv::Vec3b(9, 9, 9));  // nearest-neighbour block
  EXPECT_EQ(sink.shown[1].second.at<cv::Vec3b>(3, 3), cv::Vec3b(1, 2, 3));

  // At 32 pixels to a row, 70 pixels need 3 rows with 96 places, of which 26 are padding. Each
  // place is 8 x 8, giving a picture of 256 x 24.
  const cv::Mat hsv70(70, 3, CV_8UC1, cv::Scalar(60));
  _show_debug_hsv_array("hsv70", hsv70, 32, 8, on);
  const cv::Mat hsv5(5, 3, CV_8UC1, cv::Scalar(60));
  _show_debug_hsv_array("hsv5", hsv5, 32, 8, on);
  ASSERT_EQ(sink.shown.size(), 4u);
  const cv::Mat& tiled = sink.shown[2].second;
  EXPECT_EQ(tiled.size(), cv::Size(256, 24));
  EXPECT_NE(tiled.at<cv::Vec3b>(16, 5 * 8), cv::Vec3b(0, 0, 0));   // pixel 69 (row 2, column 5)
  EXPECT_EQ(tiled.at<cv::Vec3b>(16, 6 * 8), cv::Vec3b(0, 0, 0));   // first of the 26 padding pixels
  // Fewer pixels than one row narrow the picture to 5 * 8 = 40 instead of padding it to 256.
  EXPECT_EQ(sink.shown[3].second.size(), cv::Size(40, 8));
}

class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied before unsetenv, which may invalidate the pointer. An empty optional
    // means the variable was not set, and TearDown then leaves it unset.
    if (const char* display = std::getenv("DISPLAY")) saved_ = display;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(WithoutDisplay, WindowErrorsReachTheCallerAndAMissingVideoEndsNormally) {
  Constants on;
  on.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = true;
  const cv::Mat img(50, 100, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_THROW(_show_debug_calibration_image("2 - Face", img, 3, on), std::runtime_error);
  EXPECT_THROW(_show_debug_hsv_array("hsv", cv::Mat(5, 3, CV_8UC1, cv::Scalar(60)), 32, 8, on), std::runtime_error);
  EXPECT_THROW(display_image(img, "picture"), std::runtime_error);

  const std::string video = ::testing::TempDir() + "face_helpers_test_two_frames.avi";
  {
    // The writer is destroyed at the end of this block, which closes the file before run_video
    // opens it.
    cv::VideoWriter writer(video, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, img.size());
    ASSERT_TRUE(writer.isOpened());
    writer.write(img);
    writer.write(img);
  }
  // The file opens and has frames, so the error comes from showing one.
  EXPECT_THROW(run_video(video), std::runtime_error);
  std::remove(video.c_str());
  // With the file gone no frame is ever shown, so the missing display does not matter.
  EXPECT_NO_THROW(run_video(video)) << "a file that cannot be opened";
}

TEST(AddZoomPadding, PadsWithBlackBarsToTheTargetRatio) {
  struct Case {
    cv::Size in;
    cv::Size out;
    int left, top;
  };
  // The sizes follow a 16:9 ratio, rounded down: 480 * 16 / 9 gives 853, and 1000 * 9 / 16 gives
  // 562. The spare 213 columns split into 106 and 107; the spare 262 rows split evenly into 131
  // each.
  const std::vector<Case> cases = {
      {{1280, 720}, {1280, 720}, 0, 0},
      {{640, 480}, {853, 480}, 106, 0},
      {{1000, 300}, {1000, 562}, 0, 131},
  };
  for (const auto& c : cases) {
    const cv::Mat frame(c.in, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat out = add_zoom_padding(frame);
    EXPECT_EQ(out.size(), c.out);
    // The first pixel of the picture sits right after the bars, at row top and column left.
    EXPECT_EQ(out.at<cv::Vec3b>(c.top, c.left), cv::Vec3b(10, 20, 30));
    if (c.left > 0) {
      EXPECT_EQ(out.at<cv::Vec3b>(0, c.left - 1), cv::Vec3b(0, 0, 0));
      EXPECT_EQ(out.at<cv::Vec3b>(0, c.left + c.in.width), cv::Vec3b(0, 0, 0));  // 107 on the right
    }
    if (c.top > 0) {
      EXPECT_EQ(out.at<cv::Vec3b>(c.top - 1, 0), cv::Vec3b(0, 0, 0));
    }
  }
  // A ratio with 0 as its second number gives no usable size and is refused.
  EXPECT_THROW(add_zoom_padding(cv::Mat(2, 2, CV_8UC3), {16, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace kestrovia
