// The face-video fixture: what other tests rely on (a detectable face of about 250 px, the
// pulse at the requested rate in the skin's green-to-red ratio, a readable MJPG AVI, a
// deterministic picture for a given seed) is checked by reading the video back with OpenCV
// and finding the face with dlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "pulse_video.h"

namespace {

std::filesystem::path out_dir() {
  auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "make_pulse_video";
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<cv::Mat> read_all(const std::string& path, double* fps = nullptr) {
  cv::VideoCapture cap(path, cv::CAP_ANY);
  EXPECT_TRUE(cap.isOpened()) << path;
  if (fps) *fps = cap.get(cv::CAP_PROP_FPS);
  std::vector<cv::Mat> frames;
  cv::Mat f;
  while (cap.read(f)) frames.push_back(f.clone());
  return frames;
}

// Magnitude of the Fourier sum of x, less its mean, at frequency f (Hz).
double amplitude_at(const std::vector<double>& x, double fs, double f) {
  double mean = 0;
  for (double v : x) mean += v;
  mean /= x.size();
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double a = 2 * std::numbers::pi * f * n / fs;
    re += (x[n] - mean) * std::cos(a);
    im += (x[n] - mean) * std::sin(a);
  }
  return std::hypot(re, im);
}

// Frequency (Hz) of the largest spectral peak of x between lo and hi, on a fine grid.
double dominant_frequency(const std::vector<double>& x, double fs, double lo, double hi) {
  double best_f = 0, best_a = -1;
  for (double f = lo; f <= hi; f += 0.002) {
    const double a = amplitude_at(x, fs, f);
    if (a > best_a) best_a = a, best_f = f;
  }
  return best_f;
}

struct FaceBox {
  dlib::rectangle box;
  int landmark_top, landmark_bottom;
};

std::vector<FaceBox> find_faces(const cv::Mat& bgr) {
  static dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  static dlib::shape_predictor predictor = [] {
    dlib::shape_predictor sp;
    dlib::deserialize("/usr/share/dlib/shape_predictor_68_face_landmarks.dat") >> sp;
    return sp;
  }();
  dlib::cv_image<dlib::bgr_pixel> image(bgr);
  std::vector<FaceBox> faces;
  for (const auto& r : detector(image)) {
    const auto shape = predictor(image, r);
    long top = shape.part(0).y(), bottom = top;
    for (unsigned i = 0; i < shape.num_parts(); ++i) {
      top = std::min(top, shape.part(i).y());
      bottom = std::max(bottom, shape.part(i).y());
    }
    faces.push_back({r, static_cast<int>(top), static_cast<int>(bottom)});
  }
  return faces;
}

// Per frame, the green-to-red ratio of the cheeks and forehead (inside the detector box).
std::vector<double> skin_green_to_red(const std::vector<cv::Mat>& frames, const FaceBox& face) {
  const auto& b = face.box;
  const cv::Rect inner(b.left() + b.width() / 4, b.top() + b.height() / 6, b.width() / 2, b.height() / 2);
  std::vector<double> ratio;
  for (const auto& f : frames) {
    const cv::Scalar m = cv::mean(f(inner));
    ratio.push_back(m[1] / m[2]);
  }
  return ratio;
}

struct PulseCase {
  const char* name;
  int width, height;
  double heart_rate_bpm;
  double breathing_rate_bpm;
};

class PulseVideo : public ::testing::TestWithParam<PulseCase> {};

TEST_P(PulseVideo, FaceSizeAndPulseRateAsRequested) {
  const PulseCase c = GetParam();
  pulse_video::Options o;
  o.output = (out_dir() / (std::string(c.name) + ".avi")).string();
  o.duration_sec = 16;
  o.width = c.width;
  o.height = c.height;
  o.heart_rate_bpm = c.heart_rate_bpm;
  o.breathing_rate_bpm = c.breathing_rate_bpm;
  o.seed = 7;
  const auto result = pulse_video::write_video(o);

  double fps = 0;
  const auto frames = read_all(o.output, &fps);
  ASSERT_EQ(static_cast<int>(frames.size()), result.frames);
  EXPECT_EQ(result.frames, 240);
  EXPECT_NEAR(fps, 15.0, 1e-6);
  ASSERT_EQ(frames[0].cols, c.width);
  ASSERT_EQ(frames[0].rows, c.height);

  // One face; the landmark span (brows to chin) is about 0.75 of the 250 px face at 720.
  const auto faces = find_faces(frames[0]);
  ASSERT_EQ(faces.size(), 1u);
  const double at720 = 720.0 / c.height;
  const double span = (faces[0].landmark_bottom - faces[0].landmark_top) * at720;
  EXPECT_GT(span, 160);
  EXPECT_LT(span, 230);

  // Green-to-red ratio of the cheeks and forehead pulses at the heart rate.
  const double found_bpm = 60.0 * dominant_frequency(skin_green_to_red(frames, faces[0]), 15.0, 0.7, 3.0);
  EXPECT_NEAR(found_bpm, c.heart_rate_bpm, 3.0);

  // The beat truth agrees with the requested rate.
  ASSERT_GT(result.beat_times.size(), 10u);
  const double mean_ibi =
      (result.beat_times.back() - result.beat_times.front()) / (result.beat_times.size() - 1);
  EXPECT_NEAR(60.0 / mean_ibi, c.heart_rate_bpm, c.breathing_rate_bpm > 0 ? 4.0 : 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseVideo,
                         ::testing::Values(PulseCase{"hd_72bpm", 1280, 720, 72, 0},
                                           PulseCase{"hd_95bpm_breathing", 1280, 720, 95, 12},
                                           PulseCase{"fullhd_60bpm", 1920, 1080, 60, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseVideoBreathing, BeatIntervalsSwingWithBreathing) {
  pulse_video::Options o;
  o.output = (out_dir() / "breathing_truth.avi").string();
  o.width = 320;
  o.height = 180;
  auto intervals_range = [&](double breathing) {
    o.breathing_rate_bpm = breathing;
    const auto r = pulse_video::write_video(o);
    double lo = 1e9, hi = 0;
    for (size_t k = 1; k < r.beat_times.size(); ++k) {
      lo = std::min(lo, r.beat_times[k] - r.beat_times[k - 1]);
      hi = std::max(hi, r.beat_times[k] - r.beat_times[k - 1]);
    }
    return hi - lo;
  };
  o.duration_sec = 30;
  EXPECT_LT(intervals_range(0), 1e-6);
  EXPECT_GT(intervals_range(10), 0.05);
}

// Each phase of a breathing schedule swings the beat intervals by its own depth, and the
// schedule repeats: two whole loops of a normal and a slow, deep phase.
TEST(PulseVideoBreathing, ScheduleSwingsEachPhaseByItsDepthAndRepeats) {
  pulse_video::Options o;
  o.output = (out_dir() / "breathing_schedule.avi").string();
  o.width = 320;
  o.height = 180;
  o.breathing_schedule = {{8, 15, 0.05}, {15, 8, 0.2}};  // 2 breaths each
  o.duration_sec = 46;
  const auto beats = pulse_video::write_video(o).beat_times;
  // Range of the beat intervals that end in [from, to) seconds.
  auto range = [&](double from, double to) {
    double lo = 1e9, hi = 0;
    for (size_t k = 1; k < beats.size(); ++k) {
      if (beats[k] < from || beats[k] >= to) continue;
      lo = std::min(lo, beats[k] - beats[k - 1]);
      hi = std::max(hi, beats[k] - beats[k - 1]);
    }
    return hi - lo;
  };
  // 72 bpm swung by 5%: intervals of 0.79 to 0.88 s; by 20%: 0.69 to 1.04 s.
  for (double loop : {0.0, 23.0}) {
    SCOPED_TRACE(loop);
    EXPECT_NEAR(range(loop + 1, loop + 8), 0.08, 0.02);
    EXPECT_NEAR(range(loop + 9, loop + 23), 0.33, 0.04);
  }
  // Whole breaths keep the mean rate: 46 s at 72 bpm.
  EXPECT_NEAR(60.0 * (beats.size() - 1) / (beats.back() - beats.front()), 72.0, 1.0);

  o.breathing_schedule = {{10, 8, 0.2}};  // 1.33 breaths
  EXPECT_THROW(pulse_video::write_video(o), std::invalid_argument) << "not whole breaths";
  o.breathing_schedule = {{15, 8, 0.2}};
  o.breathing_rate_bpm = 12;
  EXPECT_THROW(pulse_video::write_video(o), std::invalid_argument) << "a rate and a schedule";
}

// The beat waveform is shaped like a real pulse at every harmonic content: the systolic peak
// at phase 0, a dicrotic notch (a dip and a second rise) before phase 0.5, no offset, and a
// first harmonic of the requested share of the fundamental (the default beat's 25-40%).
TEST(PulseShape, SystolicPeakDicroticNotchAndHarmonicContent) {
  struct Case {
    double ratio;  // 0: the default beat
    double lowest, highest;
    bool notch;    // a low ratio lowers the dicrotic wave to a shoulder
  };
  const Case cases[] = {{0, 0.25, 0.40, true},         {0.25, 0.245, 0.255, false}, {0.5, 0.495, 0.505, true},
                        {0.65, 0.645, 0.655, true},    {0.84, 0.835, 0.845, true},  {0.95, 0.945, 0.955, true}};
  for (const Case& c : cases) {
    const auto shape = c.ratio > 0 ? pulse_video::beat_shape_with_harmonic_ratio(c.ratio) : pulse_video::BeatShape{};
    constexpr int kSteps = 4096;
    std::vector<double> w(kSteps);
    for (int i = 0; i < kSteps; ++i) w[i] = pulse_video::pulse_waveform(static_cast<double>(i) / kSteps, shape);
    auto harmonic = [&](int k) {
      double re = 0, im = 0;
      for (int i = 0; i < kSteps; ++i) {
        re += w[i] * std::cos(2 * std::numbers::pi * k * i / kSteps);
        im += w[i] * std::sin(2 * std::numbers::pi * k * i / kSteps);
      }
      return 2 * std::hypot(re, im) / kSteps;
    };
    SCOPED_TRACE(c.ratio);
    double mean = 0;
    for (double v : w) mean += v / kSteps;
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(harmonic(1), pulse_video::beat_harmonic(1, shape), 1e-3);
    EXPECT_GE(harmonic(2) / harmonic(1), c.lowest);
    EXPECT_LE(harmonic(2) / harmonic(1), c.highest);
    EXPECT_EQ(std::max_element(w.begin(), w.end()) - w.begin(), 0) << "systolic peak at phase 0";
    const auto notch = std::min_element(w.begin() + kSteps / 10, w.begin() + kSteps * 4 / 10);
    const double dicrotic = *std::max_element(notch, w.begin() + kSteps / 2);
    if (c.notch) {
      EXPECT_GT(dicrotic - *notch, 0.05) << "notch at phase " << static_cast<double>(notch - w.begin()) / kSteps;
    }
    EXPECT_NEAR(pulse_video::pulse_waveform(0.3, shape), pulse_video::pulse_waveform(2.3, shape), 1e-12) << "periodic";
  }
  EXPECT_NEAR(pulse_video::beat_harmonic(1), pulse_video::kPulseFundamental, 1e-3);
  for (double outside : {0.2, 0.96, std::nan("")}) {
    EXPECT_THROW(pulse_video::beat_shape_with_harmonic_ratio(outside), std::invalid_argument) << outside;
  }
}

TEST(PulseVideoLight, DriftChangesTheBrightnessSlowly) {
  auto frame_at = [](double drift, double seconds, const std::string& name) {
    pulse_video::Options o;
    o.output = (out_dir() / name).string();
    o.width = 320;
    o.height = 180;
    o.duration_sec = seconds + 0.1;
    o.light_drift = drift;
    pulse_video::write_video(o);
    const auto frames = read_all(o.output);
    return cv::mean(frames.at(static_cast<std::size_t>(std::lround(seconds * 15))))[1];
  };
  // A quarter of the 50 s cycle: the light is at its brightest.
  EXPECT_GT(frame_at(0.1, 12.5, "drift.avi") / frame_at(0.0, 12.5, "no_drift.avi"), 1.05);
}

TEST(PulseVideoSeed, SameSeedSamePictureOtherSeedOtherNoise) {
  auto first_frame = [](std::uint32_t seed, const std::string& name) {
    pulse_video::Options o;
    o.output = (out_dir() / name).string();
    o.duration_sec = 0.2;
    o.seed = seed;
    pulse_video::write_video(o);
    return read_all(o.output).at(0);
  };
  const cv::Mat a = first_frame(3, "seed3a.avi");
  const cv::Mat b = first_frame(3, "seed3b.avi");
  const cv::Mat c = first_frame(4, "seed4.avi");
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(a, c, cv::NORM_INF), 0.0);
}

TEST(PulseVideoOptions, BadOptionsAreRefused) {
  struct Bad {
    const char* what;
    void (*set)(pulse_video::Options&);
  };
  const Bad cases[] = {
      {"no output", [](pulse_video::Options& o) { o.output.clear(); }},
      {"zero duration", [](pulse_video::Options& o) { o.duration_sec = 0; }},
      {"odd width", [](pulse_video::Options& o) { o.width = 641; }},
      {"heart rate too low", [](pulse_video::Options& o) { o.heart_rate_bpm = 10; }},
      {"negative noise", [](pulse_video::Options& o) { o.noise = -1; }},
      {"nan amplitude", [](pulse_video::Options& o) { o.amplitude = std::nan(""); }},
      {"light drift of one half", [](pulse_video::Options& o) { o.light_drift = 0.5; }},
  };
  for (const auto& c : cases) {
    pulse_video::Options o;
    o.output = (out_dir() / "bad.avi").string();
    c.set(o);
    EXPECT_THROW(pulse_video::write_video(o), std::invalid_argument) << c.what;
  }
  pulse_video::Options o;
  o.output = (out_dir() / "x.avi").string();
  EXPECT_THROW(pulse_video::write_video(o, "/nonexistent/portrait.png"), std::runtime_error);
  o.output = (out_dir() / "no_such_folder" / "x.avi").string();
  EXPECT_THROW(pulse_video::write_video(o), std::runtime_error);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Frames are drawn side by side: the video is the same with one job as with several (more
// frames than the jobs keep in flight) and with the default, every frame's noise included.
TEST(PulseVideoProgram, SameVideoWithAnyNumberOfJobs) {
  const std::string options = " --duration 3 --size 320x180 --breathing-rate 15 --light-drift 0.05 --seed 9";
  auto make = [&](const std::string& jobs) {
    const std::string video = (out_dir() / ("jobs" + jobs + ".avi")).string();
    const std::string cmd = std::string(MAKE_PULSE_VIDEO) + " --output " + video + options +
                            (jobs.empty() ? "" : " --jobs " + jobs) + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return video;
  };
  const std::string one = make("1");
  const auto frames = read_all(one);
  ASSERT_EQ(frames.size(), 45u);
  EXPECT_GT(cv::norm(frames[10], frames[11], cv::NORM_INF), 0.0) << "frames differ from one another";
  for (const std::string jobs : {"3", "8", ""}) {
    SCOPED_TRACE("jobs " + (jobs.empty() ? std::string("by default") : jobs));
    const std::string video = make(jobs);
    const auto other = read_all(video);
    ASSERT_EQ(other.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(cv::norm(frames[i], other[i], cv::NORM_INF), 0.0) << "frame " << i;
    }
    EXPECT_EQ(file_bytes(video), file_bytes(one));
  }
}

// Each bad value of --jobs ends the program with status 2 and says what it needs.
TEST(PulseVideoProgram, BadJobsAreRefused) {
  const std::string video = (out_dir() / "bad_jobs.avi").string();
  const std::string message = (out_dir() / "bad_jobs.txt").string();
  for (const char* jobs : {"0", "-3", "many", "2.5", "1025", ""}) {
    SCOPED_TRACE(jobs);
    const std::string cmd = std::string(MAKE_PULSE_VIDEO) + " --output " + video + " --duration 1 --jobs " +
                            (*jobs ? jobs : "") + " 2> " + message;
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
    const std::string said = file_bytes(message);
    EXPECT_NE(said.find(*jobs ? "--jobs needs a whole number from 1 to 1024" : "--jobs needs a value"),
              std::string::npos)
        << said;
  }
}

// --progress reports the frames written on stderr, the last line once every frame is written.
TEST(PulseVideoProgram, ProgressReportsFramesWritten) {
  const std::string video = (out_dir() / "progress.avi").string();
  const std::string report = (out_dir() / "progress.txt").string();
  const std::string cmd = std::string(MAKE_PULSE_VIDEO) + " --output " + video +
                          " --duration 2 --size 64x64 --progress > /dev/null 2> " + report;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(file_bytes(report).substr(file_bytes(report).rfind("make_pulse_video:")),
            "make_pulse_video: 30 of 30 frames (100%)\n");
}

TEST(PulseVideoProgram, CommandLineWritesVideoAndTruth) {
  const auto dir = out_dir();
  const std::string video = (dir / "cli.avi").string();
  const std::string truth = (dir / "cli_beats.csv").string();
  std::filesystem::remove(video);
  const std::string cmd = std::string(MAKE_PULSE_VIDEO) + " --output " + video +
                          " --duration 1 --size 640x360 --heart-rate 120 --truth " + truth + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_all(video).size(), 15u);
  std::ifstream in(truth);
  std::string header, line;
  std::getline(in, header);
  EXPECT_EQ(header, "beat,time_s");
  int rows = 0;
  while (std::getline(in, line)) ++rows;
  EXPECT_EQ(rows, 2);  // beats at 0.0 s and 0.5 s in one second at 120 bpm

  const std::string scheduled = std::string(MAKE_PULSE_VIDEO) + " --output " + video +
                                " --duration 2 --size 64x64 --breathing-schedule 4:15:0.1,7.5:8:0.2 > /dev/null";
  EXPECT_EQ(std::system(scheduled.c_str()), 0) << "a schedule on the command line";

  for (const char* bad_option : {" --fps fast", " --harmonic-ratio 1.5", " --breathing-schedule 60:8",
                                  " --breathing-schedule 60:8:0.2,", " --breathing-schedule 60:8:0.2:1",
                                  " --breathing-schedule 10:8:0.2"}) {
    const std::string bad = std::string(MAKE_PULSE_VIDEO) + " --output " + video + bad_option + " 2> /dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2) << bad_option;
  }
}

// The skin's green-to-red ratio carries the requested harmonic content (at full size: on a
// small picture the skin's few grey levels of pulse quantise into extra harmonics).
TEST(PulseVideoProgram, HarmonicRatioReachesTheSkin) {
  const std::string video = (out_dir() / "harmonic.avi").string();
  for (double ratio : {0.25, 0.84}) {
    const std::string cmd = std::string(MAKE_PULSE_VIDEO) + " --output " + video +
                            " --duration 12 --heart-rate 50 --motion 0 --harmonic-ratio " +
                            std::to_string(ratio) + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto frames = read_all(video);
    const auto faces = find_faces(frames.at(0));
    ASSERT_EQ(faces.size(), 1u);
    const auto green_to_red = skin_green_to_red(frames, faces[0]);
    // Ten whole beats: the harmonics fall on exact DFT bins.
    EXPECT_NEAR(amplitude_at(green_to_red, 15.0, 50.0 / 30) / amplitude_at(green_to_red, 15.0, 50.0 / 60), ratio, 0.05)
        << ratio;
  }
}

}  // namespace
