// The demo camera's video shows what the meter is for. The measure stage, fed at full speed
// with the pulse series of the demo video as scripts/lib/make-demo-video makes it (its beat
// truth, played in a loop as the demo camera plays the file), moves the meter up while the
// face breathes slowly and deeply and down while it breathes normally within the first four
// live minutes, rarely holds the RSA and measures the video's heart rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

#include "debug_tools.h"
#include "kestrovia/processes/measure/measure_step.h"
#include "pulse_shape.h"

namespace kestrovia {
namespace {

constexpr double kDemoHeartRate = 72.0;
constexpr double kFps = 15.0;
// The analysis worker's first pulse sample: a second of settling and five face frames.
constexpr int kFirstAnalysedFrame = 20;
constexpr int kLiveFramesChecked = 4 * 60 * 15;

// The demo video's breathing phases, repeated: normal breathing, then slow and deep.
constexpr double kNormalPhaseSec = 120.0;
constexpr double kSlowPhaseSec = 80.0;
// The RSA looks back over its window, so the meter follows a phase about half a window late;
// records this close to a phase change (after the lag) go to neither phase.
constexpr double kMeterLagSec = 25.0;
constexpr double kPhaseChangeMarginSec = 20.0;

// The demo video's beat peaks (seconds) and its length in frames.
struct DemoVideo {
  std::vector<double> beats;
  int frames = 0;
};

DemoVideo make_demo_video() {
  const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "demo_meter";
  std::filesystem::create_directories(dir);
  const std::string video = (dir / "demo.avi").string();
  const std::string truth = (dir / "demo_beats.csv").string();
  // A small picture: the beats, the only thing read here, do not depend on the size.
  const std::string cmd = std::string(KESTROVIA_SOURCE_DIR) + "/scripts/lib/make-demo-video " + MAKE_PULSE_VIDEO +
                          " " + std::to_string(static_cast<int>(kDemoHeartRate)) + " " + video +
                          " --size 64x64 --truth " + truth + " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  DemoVideo demo;
  std::ifstream in(truth);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) demo.beats.push_back(std::stod(line.substr(line.find(',') + 1)));
  cv::VideoCapture capture(video);
  demo.frames = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  return demo;
}

// The skin's pulse at a frame of the looped video: the beat phase runs linearly between the
// truth's beat peaks (past the last one at the last interval), and the loop starts again at
// phase 0, as the video does.
class LoopedPulse {
 public:
  explicit LoopedPulse(DemoVideo demo) : demo_(std::move(demo)) {}

  double at(long frame) const {
    const double t = static_cast<double>(frame % demo_.frames) / kFps;
    const auto& b = demo_.beats;
    const auto next = std::upper_bound(b.begin(), b.end(), t);
    const std::size_t k = static_cast<std::size_t>(next - b.begin()) - 1;
    const double interval = next != b.end() ? *next - b[k] : b[k] - b[k - 1];
    const double phase = static_cast<double>(k) + (t - b[k]) / interval;
    return 1.0 - 0.01 * pulse_video::pulse_waveform(phase);
  }

 private:
  DemoVideo demo_;
};

// A live record: the meter's scale (red minus green: above 0 the marker stands in the red)
// and the video's time into its loop when the measured sample was shown.
struct LiveRecord {
  double video_sec = 0;
  long long scale = 0;
};

struct MeterCourse {
  int live_records = 0;
  int high = 0;  // scale above +64
  int low = 0;   // scale below -64
  std::vector<LiveRecord> live;
  int after_rsa_window = 0;
  int bad_rsa = 0;
  long last_frame = 0;
  std::vector<double> heart_rates;
};

MeterCourse run_measure_stage(const LoopedPulse& pulse, int loop_frames) {
  Constants constants;
  std::ostringstream out;
  DebugTools::verbose = false;  // as in the worker process
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.1 * 0.01 * pulse_video::kPulseFundamental);
  MeasureStep step(constants, out, [&] { return uniform(rng); });

  MeterCourse course;
  std::deque<double> pulse_window;
  for (long frame = kFirstAnalysedFrame; course.live_records < kLiveFramesChecked; ++frame) {
    phys_data_dict phys = phys_data_dict::create(static_cast<double>(frame) / kFps, kFps);
    display_dict display;
    pulse_window.push_front(pulse.at(frame) + noise(rng));
    if (pulse_window.size() > 75) pulse_window.pop_back();
    phys.bad_face = false;
    phys.pulse_wave = pulse_window.front();
    const std::vector<double> window(pulse_window.begin(), pulse_window.end());
    step.process(phys, display, window, 75);

    course.last_frame = frame;
    if (std::isnan(phys.rsa_mag)) continue;
    ++course.after_rsa_window;
    course.bad_rsa += phys.bad_rsa;
    if (std::isfinite(phys.hr)) course.heart_rates.push_back(phys.hr);
    if (!phys.color_red.has_value()) continue;
    ++course.live_records;
    // The meter's colour: red 255 above 0, green 255 below.
    const long long scale = phys.color_red.value() - phys.color_green.value();
    course.high += scale > 64;
    course.low += scale < -64;
    course.live.push_back({static_cast<double>(frame % loop_frames) / kFps, scale});
  }
  return course;
}

// Shares of the records above +64 while the meter follows each breathing phase.
struct PhaseShares {
  int slow_records = 0;
  int normal_records = 0;
  double high_while_slow = 0;
  double high_while_normal = 0;
};

PhaseShares shares_by_phase(const std::vector<LiveRecord>& live) {
  constexpr double loop_sec = kNormalPhaseSec + kSlowPhaseSec;
  int slow_high = 0;
  int normal_high = 0;
  PhaseShares s;
  for (const LiveRecord& r : live) {
    const double followed = std::fmod(r.video_sec - kMeterLagSec + loop_sec, loop_sec);
    const double to_change = std::min({followed, std::fabs(followed - kNormalPhaseSec), loop_sec - followed});
    if (to_change < kPhaseChangeMarginSec) continue;
    const bool high = r.scale > 64;
    if (followed >= kNormalPhaseSec) {
      ++s.slow_records;
      slow_high += high;
    } else {
      ++s.normal_records;
      normal_high += high;
    }
  }
  s.high_while_slow = s.slow_records ? static_cast<double>(slow_high) / s.slow_records : 0.0;
  s.high_while_normal = s.normal_records ? static_cast<double>(normal_high) / s.normal_records : 0.0;
  return s;
}

// The marker climbs with slow, deep breathing and sinks with normal breathing.
bool follows_the_breathing(const PhaseShares& s) { return s.high_while_slow - s.high_while_normal >= 0.5; }

TEST(DemoMeter, ClimbsAndSinksWithTheBreathingPhasesOfTheDemoVideo) {
  DemoVideo demo = make_demo_video();
  ASSERT_GT(demo.beats.size(), 100u);
  ASSERT_GT(demo.frames, 0);
  const int loop_frames = demo.frames;
  MeterCourse c = run_measure_stage(LoopedPulse(std::move(demo)), loop_frames);
  ASSERT_GT(c.last_frame, loop_frames) << "the four live minutes cross the loop point";

  std::nth_element(c.heart_rates.begin(), c.heart_rates.begin() + c.heart_rates.size() / 2, c.heart_rates.end());
  const double median_hr = c.heart_rates.empty() ? std::nan("") : c.heart_rates[c.heart_rates.size() / 2];
  const double high = static_cast<double>(c.high) / c.live_records;
  const double low = static_cast<double>(c.low) / c.live_records;
  const double bad_rsa = static_cast<double>(c.bad_rsa) / c.after_rsa_window;
  std::printf("live records %d: scale > +64 on %.1f%%, < -64 on %.1f%%; bad_rsa on %.1f%% of %d after the RSA "
              "window filled; median heart rate %.2f\n",
              c.live_records, 100 * high, 100 * low, 100 * bad_rsa, c.after_rsa_window, median_hr);
  EXPECT_GE(high, 0.20) << "the marker climbs while the face breathes slowly and deeply";
  EXPECT_GE(low, 0.20) << "the marker sinks while the face breathes normally";

  const PhaseShares phases = shares_by_phase(c.live);
  std::printf("scale > +64 on %.1f%% of %d records following slow, deep breathing, on %.1f%% of %d following "
              "normal breathing\n",
              100 * phases.high_while_slow, phases.slow_records, 100 * phases.high_while_normal, phases.normal_records);
  ASSERT_GE(phases.slow_records, 30 * 15);
  ASSERT_GE(phases.normal_records, 30 * 15);
  EXPECT_TRUE(follows_the_breathing(phases));

  std::vector<LiveRecord> inverted = c.live;
  for (LiveRecord& r : inverted) r.scale = -r.scale;
  EXPECT_FALSE(follows_the_breathing(shares_by_phase(inverted))) << "the check refuses a meter that moves the wrong way";

  EXPECT_LT(bad_rsa, 0.10);
  EXPECT_NEAR(median_hr, kDemoHeartRate, 2.0);
}

}  // namespace
}  // namespace kestrovia
