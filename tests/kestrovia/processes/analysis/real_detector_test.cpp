// The analysis with the real dlib detector and 68-point model on the face-video fixture.
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fstream>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "debug_tools.h"
#include "kestrovia/processes/analysis/analysis_loop.h"
#include "kestrovia/processes/analysis/face_finder.h"
#include "kestrovia/util/face/skin_calibration.h"
#include "kestrovia/util/measures/ibi.h"
#include "kestrovia/util/measures/jitter.h"
#include "kestrovia/util/resource_paths/resource_paths.h"
#include "pulse_video.h"

namespace kestrovia {
namespace {

std::string model_path() { return util::get_bundled_path("kestrovia/shape_predictor_68_face_landmarks.dat"); }

cv::Mat reduce(const cv::Mat& frame) {
  cv::Mat small;
  cv::resize(frame, small, cv::Size(frame.cols / 3, frame.rows / 3), 0, 0, cv::INTER_LINEAR);
  return small;
}

std::vector<cv::Mat> fixture_frames(double heart_rate_bpm, double seconds, const std::string& name) {
  const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "analysis";
  std::filesystem::create_directories(dir);
  pulse_video::Options options;
  options.output = (dir / name).string();
  options.duration_sec = seconds;
  options.heart_rate_bpm = heart_rate_bpm;
  pulse_video::write_video(options);
  cv::VideoCapture cap(options.output);
  std::vector<cv::Mat> frames;
  for (cv::Mat f; cap.read(f);) frames.push_back(reduce(f));
  return frames;
}

TEST(RealDetector, FindsTheFaceOfThePortraitInOriginalCoordinates) {
  DlibFaceFinder finder(model_path());
  const cv::Mat portrait = cv::imread(pulse_video::default_portrait_path());
  ASSERT_FALSE(portrait.empty());
  // The upper part of the portrait at the analysis size: the face about 80 px tall.
  cv::Mat scaled;
  cv::resize(portrait(cv::Rect(0, 0, 512, 288)), scaled, cv::Size(426, 240));
  cv::Mat gray;
  cv::cvtColor(scaled, gray, cv::COLOR_BGR2GRAY);
  const auto faces = finder.detect(gray);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].score, DlibFaceFinder::kDetectionThreshold);
  // In this crop the face spans about x 145..220, y 65..140 of the analysis frame: the
  // rectangle found on the enlarged image comes back in the frame's own pixels.
  const dlib::rectangle r = faces[0].rect;
  EXPECT_NEAR(r.left(), 146, 12);
  EXPECT_NEAR(r.top(), 64, 12);
  EXPECT_NEAR(r.height(), 75, 12);
  const auto shape = shape_to_array(finder.landmarks(gray, r));
  for (int i : {27, 30, 36, 45, 48, 54}) {  // nose, eye and mouth corners inside the box
    EXPECT_TRUE(r.contains(dlib::point(shape[i].x, shape[i].y))) << i;
  }
  EXPECT_TRUE(finder.detect(cv::Mat::zeros(240, 426, CV_8UC1)).empty());
}

// The detector as one call: enlarge once, detect at 0.8, rectangles back to the frame.
std::vector<dlib::rect_detection> reference_detect(const cv::Mat& gray) {
  static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  dlib::pyramid_down<2> pyr;
  dlib::array2d<unsigned char> up;
  dlib::pyramid_up(dlib::cv_image<unsigned char>(gray), up, pyr);
  std::vector<dlib::rect_detection> found;
  detector(up, found, 0.8);
  for (auto& d : found) d.rect = pyr.rect_down(d.rect);
  return found;
}

// The 68 points of the shape predictor run as one call on the reference rectangle.
dlib::full_object_detection reference_landmarks(const cv::Mat& gray, const dlib::rectangle& rect) {
  static const dlib::shape_predictor predictor = [] {
    dlib::shape_predictor p;
    dlib::deserialize(model_path()) >> p;
    return p;
  }();
  return predictor(dlib::cv_image<unsigned char>(gray), rect);
}

// The detector's scans run on a pool of threads and, where the processor has AVX2, in a build
// for it: faces, scores, sub-detectors and landmarks are still exactly dlib's own.
TEST(RealDetector, FindsExactlyWhatTheWholeDetectorFinds) {
  DlibFaceFinder finder(model_path());
  const cv::Mat portrait = cv::imread(pulse_video::default_portrait_path());
  std::vector<cv::Mat> images;
  for (const cv::Rect crop : {cv::Rect(0, 0, 512, 288), cv::Rect(100, 0, 400, 225), cv::Rect(0, 0, 512, 512)}) {
    cv::Mat scaled;
    cv::resize(portrait(crop), scaled, cv::Size(426, 240));
    images.push_back(scaled);
  }
  cv::Mat two_faces(240, 426, CV_8UC3, cv::Scalar(30, 30, 30));  // two faces side by side
  cv::Mat half;
  cv::resize(portrait(cv::Rect(100, 0, 300, 300)), half, cv::Size(200, 200));
  half.copyTo(two_faces(cv::Rect(5, 20, 200, 200)));
  cv::flip(half, half, 1);
  half.copyTo(two_faces(cv::Rect(220, 20, 200, 200)));
  images.push_back(two_faces);
  for (const cv::Mat& f : fixture_frames(66.0, 1.0, "analysis_same_faces.avi")) images.push_back(f);
  images.push_back(cv::Mat(240, 426, CV_8UC3, cv::Scalar(0, 0, 0)));

  int faces_seen = 0;
  bool several = false;
  for (size_t k = 0; k < images.size(); ++k) {
    cv::Mat gray;
    cv::cvtColor(images[k], gray, cv::COLOR_BGR2GRAY);
    const auto expected = reference_detect(gray);
    const auto got = finder.detect(gray);
    ASSERT_EQ(got.size(), expected.size()) << "image " << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rect, expected[i].rect) << "image " << k;
      EXPECT_EQ(got[i].score, expected[i].detection_confidence) << "image " << k;
      EXPECT_EQ(got[i].idx, expected[i].weight_index) << "image " << k;
      const dlib::full_object_detection shape = finder.landmarks(gray, got[i].rect);
      const dlib::full_object_detection reference = reference_landmarks(gray, expected[i].rect);
      ASSERT_EQ(shape.num_parts(), reference.num_parts());
      for (unsigned long p = 0; p < shape.num_parts(); ++p) {
        EXPECT_EQ(shape.part(p), reference.part(p)) << "image " << k << " point " << p;
      }
    }
    faces_seen += static_cast<int>(got.size());
    several = several || got.size() > 1;
  }
  EXPECT_GT(faces_seen, 10);
  EXPECT_TRUE(several);  // the suppression across sub-detectors was exercised with two faces
}

TEST(RealDetector, RejectsAModelFileThatIsNotAShapePredictor) {
  const auto bad = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "analysis" / "not_a_model.dat";
  std::filesystem::create_directories(bad.parent_path());
  { std::ofstream(bad) << "this is not a model"; }
  EXPECT_THROW(DlibFaceFinder{bad.string()}, LandmarkModelError);
}

// Frequency (Hz) of the largest spectral peak of x between lo and hi, on a fine grid.
double dominant_frequency(const std::vector<double>& x, double fs, double lo, double hi) {
  double mean = 0;
  for (double v : x) mean += v / static_cast<double>(x.size());
  double best_f = 0, best_p = -1;
  for (double f = lo; f <= hi; f += 0.002) {
    double re = 0, im = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      const double a = 2 * M_PI * f * static_cast<double>(n) / fs;
      re += (x[n] - mean) * std::cos(a);
      im += (x[n] - mean) * std::sin(a);
    }
    if (re * re + im * im > best_p) best_p = re * re + im * im, best_f = f;
  }
  return best_f;
}

class FixtureVideo : public ::testing::TestWithParam<double> {};

TEST_P(FixtureVideo, GivesOneFaceAndItsHeartRate) {
  DebugTools::verbose = false;
  const double heart_rate = GetParam();
  const auto frames = fixture_frames(heart_rate, 20.0, "analysis_pulse_" + std::to_string(int(heart_rate)) + ".avi");
  ASSERT_GE(frames.size(), 290u);
  DlibFaceFinder finder(model_path());

  cv::Mat gray;
  cv::cvtColor(frames[0], gray, cv::COLOR_BGR2GRAY);
  const auto first = finder.detect(gray);
  ASSERT_EQ(first.size(), 1u);
  const cv::Rect box = cut_face_box(rect_to_bb(first[0].rect), frames[0].size());
  const HsvBand band = calibrate_skin_band(frames[0](box));

  std::ostringstream out, err;
  const Constants constants;
  AnalysisLoop loop(finder, band, constants, [](double v) { return jittered(v); }, out, err);
  loop.start(0.0);
  int one_face = 0;
  std::vector<double> heart_rates, series;
  for (size_t k = 0; k < frames.size(); ++k) {
    phys_data_dict phys = phys_data_dict::create(0.0, 15.0);
    display_dict display;
    loop.analyse(frames[k], phys, display, 0.0, 0.0);
    if (phys.face_count == Whole(1)) ++one_face;
    if (k >= 15) series.push_back(phys.pulse_wave);  // normalised samples only
    // The measure stage's rate from full pulse windows, every 2.5 s once normalisation settled.
    if (k >= 150 && k % 37 == 0) {
      const std::vector<double> window = loop.pulse_track().ibi_win().values();
      heart_rates.push_back(get_ibi(window, constants.CAM_FPS).hr);
    }
  }
  // The whole series carries the video's rate; the measure stage's 5 s windows resolve it
  // within 3 beats a minute where its pass band lies (not at 58, below its lower edge).
  EXPECT_NEAR(60.0 * dominant_frequency(series, constants.CAM_FPS, 0.7, 3.0), heart_rate, 3.0);
  ASSERT_GE(heart_rates.size(), 3u);
  if (heart_rate >= 70.0) {
    for (double hr : heart_rates) EXPECT_NEAR(hr, heart_rate, 3.0);
  }
  EXPECT_GE(one_face, static_cast<int>(0.95 * frames.size())) << out.str();
  EXPECT_EQ(loop.frame_errors(), 0) << err.str();
  EXPECT_GE(loop.counts().face_hits, static_cast<long>(0.95 * frames.size()));
  EXPECT_EQ(loop.pulse_track().ibi_win().size(), 75u);
}

INSTANTIATE_TEST_SUITE_P(HeartRates, FixtureVideo, ::testing::Values(72.0, 58.0, 96.0));

}  // namespace
}  // namespace kestrovia
