/*
 * Runs the parts of the face-analysis process one at a time on scripted input and checks their
 * return values, records and log text. Time is a number passed in or advanced by a scripted
 * source, so no test waits on a real clock. ScriptedFaceFinder supplies the face count per frame,
 * and images of one colour let the green-to-red ratio be worked out by hand. Priming tests go
 * through prime(); loop tests go through LoopFixture, whose loop carries its windows and counters
 * from one pass to the next, so the order of passes within a test matters.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrovia/processes/analysis/analysis_diagnostics.h"
#include "kestrovia/processes/analysis/analysis_loop.h"
#include "kestrovia/processes/analysis/face_confidence.h"
#include "kestrovia/processes/analysis/face_light_check.h"
#include "kestrovia/processes/analysis/landmark_model_path.h"
#include "kestrovia/processes/analysis/priming.h"
#include "kestrovia/processes/analysis/pulse_track.h"
#include "debug_tools.h"
#include "kestrovia/util/face/skin_calibration.h"
#include "kestrovia/util/resource_paths/resource_paths.h"
#include "scripted_face_finder.h"

namespace kestrovia {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedFaceFinder;

// A final newline yields no extra empty entry and empty text yields an empty list, so the size
// equals the number of printed lines and can be asserted directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a diagnostic line after its time stamp.
std::string payload(const std::string& line) {
  // Cuts at the first separator, so a later " | " inside the payload survives. A line without a
  // separator comes back whole, which makes a missing stamp show up in the comparison as it is.
  const auto bar = line.find(" | ");
  return bar == std::string::npos ? line : line.substr(bar + 3);
}

TEST(DetectorScoreToConfidence, IsALogisticThatNeverOverflows) {
  struct Case {
    double score;
    double expected;
  };
  // The expected values follow 1 / (1 + exp(-score)): 2.0 gives 1 / 1.13534 = 0.8808 and -2.0
  // gives the complement, 0.1192. Scores of 1000 and -1000 lie far outside the range exp() can
  // represent in a double, yet must land exactly on 1.0 and 0.0.
  const std::vector<Case> cases = {{0.0, 0.5},
                                   {2.0, 0.8807970779778823},
                                   {-2.0, 0.11920292202211755},
                                   {1000.0, 1.0},
                                   {-1000.0, 0.0}};
  // EXPECT_EQ compares the doubles exactly, so a rewritten formula that differs in the last bit
  // fails here.
  for (const auto& c : cases) EXPECT_EQ(detector_score_to_confidence(c.score), c.expected) << c.score;
  // Infinite scores count as unusable, not as full or zero confidence: they give NaN just like a
  // NaN score or an absent one.
  for (double bad : {NAN, INFINITY, -INFINITY}) EXPECT_TRUE(std::isnan(detector_score_to_confidence(bad)));
  EXPECT_TRUE(std::isnan(detector_score_to_confidence(std::optional<double>())));
}

class ModelPathTest : public ::testing::Test {
 protected:
  // The directory name combines the test run's seed with the test name, so the tests of this
  // fixture do not share files. It holds one regular file and one folder, the two kinds of path
  // the override check must tell apart.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_model_path_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "model.dat") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Ignores the requested name and returns a path that SetUp never creates. A fallback to the
  // shipped model therefore shows up as "File exists? False" in the cases below.
  std::string shipped(const std::string&) const { return (dir_ / "shipped.dat").string(); }
  std::filesystem::path dir_;
};

TEST_F(ModelPathTest, OverrideReplacesTheShippedFileAndMustBeARegularFile) {
  const auto bundled = [this](const std::string& rel) { return shipped(rel); };
  std::ostringstream out;
  // No "x" directory is created, so the expected result requires "x/.." to be collapsed without x
  // existing. The log shows the override as given and the normalised path on a separate line.
  const std::string good = (dir_ / "x" / ".." / "model.dat").string();
  EXPECT_EQ(resolve_landmark_model_path(out, good, bundled), (dir_ / "model.dat").string());
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ProcessAWorker.run() - Relative model path = 'kestrovia/shape_predictor_68_face_landmarks.dat'");
  EXPECT_EQ(lines[1], "ProcessAWorker.run() - After get_bundled_path -> '" + shipped("") + "'");
  EXPECT_EQ(lines[2], "ProcessAWorker.run() - FACE_LANDMARK_MODEL override found -> '" + good + "'");
  EXPECT_EQ(lines[3], "ProcessAWorker.run() - Final normalized file_loc = '" + (dir_ / "model.dat").string() + "'");
  EXPECT_EQ(lines[4], "ProcessAWorker.run() - File exists? True");

  struct Bad {
    std::optional<std::string> value;
    std::string shown;
    std::string exists;
  };
  // Existing is not enough: the folder reports True and is still refused. The last entry fixes the
  // quoting: a value with a single quote is shown in double quotes, and its newline is written as
  // a backslash and n, so the log entry stays on one line.
  const std::vector<Bad> bad = {
      {(dir_ / "missing.dat").string(), "'" + (dir_ / "missing.dat").string() + "'", "False"},
      {(dir_ / "folder").string(), "'" + (dir_ / "folder").string() + "'", "True"},
      {std::string(""), "'" + shipped("") + "'", "False"},  // empty counts as not set
      {std::nullopt, "'" + shipped("") + "'", "False"},
      {(dir_ / "it's\nodd").string(), "\"" + (dir_ / "it's\\nodd").string() + "\"", "False"},
  };
  for (const auto& b : bad) {
    std::ostringstream o;
    try {
      resolve_landmark_model_path(o, b.value, bundled);
      // Reached only if the call returns instead of throwing; without it an accepted bad path
      // would pass unnoticed.
      ADD_FAILURE() << "accepted " << b.shown;
    } catch (const LandmarkModelPathError& e) {
      EXPECT_EQ(std::string(e.what()), "landmark model " + b.shown + " is not an existing regular file");
      EXPECT_THAT(o.str(), HasSubstr("File exists? " + b.exists));
    }
  }
}

// Uses the real resource lookup in place of shipped(), so it fails when the model file is not
// installed where get_bundled_path looks. The log is attached to the failure to show which path
// was tried.
TEST_F(ModelPathTest, TheShippedModelIsFoundAsAResource) {
  std::ostringstream out;
  const std::string path = resolve_landmark_model_path(
      out, std::nullopt, [](const std::string& rel) { return util::get_bundled_path(rel); });
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("No FACE_LANDMARK_MODEL override set"));
}

// Frames on a simulated clock: each pass of the source advances it.
struct ScriptedSource {
  // Timeout makes take() return nothing, while Failed returns a CaptureFrame whose success flag is
  // false. Priming treats the two differently: it carries on after the first and ends on the
  // second.
  struct Item {
    enum Kind { Frame, Timeout, Failed } kind;
    int mark = 0;  // pixel value, to tell frames apart
  };
  std::vector<Item> items;
  size_t next = 0;
  double now = 0.0;
  double step = 0.1;
  std::function<bool()> stop_after_script = [] { return false; };

  // Once the script is used up, each call acts as a time-out and still moves the clock forward.
  // Code that waits for a deadline thus makes progress instead of looping at a fixed time.
  std::optional<CaptureFrame> take(double timeout) {
    if (next >= items.size()) {
      now += timeout;
      return std::nullopt;
    }
    const Item item = items[next++];
    // A time-out costs the whole wait the caller asked for; a frame or a failed grab costs one
    // step of 0.1 s. This is what makes ten frames fill the 1.0 s settle time.
    now += item.kind == Item::Timeout ? timeout : step;
    if (item.kind == Item::Timeout) return std::nullopt;
    return CaptureFrame{item.kind == Item::Frame, cv::Mat(240, 426, CV_8UC3, cv::Scalar::all(item.mark))};
  }
  bool exhausted() const { return next >= items.size(); }
};

struct PrimingRun {
  std::string out;
  PrimingOutcome outcome;
  int detect_calls = 0;
};

// Wires the source, its clock and a scripted finder into one priming run and collects what the
// tests compare. With stop_at_end the stop condition turns true as soon as the last item has been
// taken; otherwise it stays false. The context's callbacks capture locals and parameters by
// reference, so it must not be used after this function returns.
PrimingRun prime(ScriptedSource& source, std::vector<int> faces, const Constants& constants, bool stop_at_end) {
  ScriptedFaceFinder finder(std::move(faces), 0);
  std::ostringstream out;
  PrimingContext ctx{[&](double t) { return source.take(t); },
                     [&] { return stop_at_end && source.exhausted(); },
                     finder,
                     constants,
                     [&] { return source.now; },
                     out};
  PrimingRun run;
  run.outcome = run_priming(ctx);
  run.out = out.str();
  run.detect_calls = finder.detect_calls;
  return run;
}

TEST(Priming, CountsConsecutiveOneFaceFramesAfterTheSettleTime) {
  ScriptedSource source;
  using I = ScriptedSource::Item;
  for (int i = 0; i < 10; ++i) source.items.push_back({I::Frame, 200});  // within the 1.0 s settle time
  // Marks 1 to 9 identify the frames that reach the detector, while the settle frames carry 200.
  // The mark of the returned frame then tells which one completed the priming.
  for (int i = 0; i < 9; ++i) {
    source.items.push_back({I::Frame, i + 1});
    if (i == 1) source.items.push_back({I::Timeout});  // a time-out changes nothing
  }
  const Constants constants;
  // The nine counts give streaks of 1, 2, 3, then a reset by the 0, then 1 to 5. The time-out sits
  // between the second and third frame, and the counter still goes from 2/5 to 3/5.
  const PrimingRun run = prime(source, {1, 1, 1, 0, 1, 1, 1, 1, 1}, constants, false);
  EXPECT_THAT(lines_of(run.out),
              ElementsAre("ProcessAWorker.run() - entering initial face-detection priming loop",
                          "ProcessAWorker.run() - waiting for camera settle (1.0s) before calibration",
                          "ProcessAWorker.run() - Found 1 face during priming, raw_score: 1.5, confidence: 0.818, "
                          "stable_face_frames=1/5",
                          HasSubstr("stable_face_frames=2/5"), HasSubstr("stable_face_frames=3/5"),
                          "ProcessAWorker.run() - Priming lost stable face; resetting face-frame counter",
                          HasSubstr("stable_face_frames=1/5"), HasSubstr("stable_face_frames=2/5"),
                          HasSubstr("stable_face_frames=3/5"), HasSubstr("stable_face_frames=4/5"),
                          HasSubstr("stable_face_frames=5/5")));
  // ASSERT stops the test here when priming failed, because reading a pixel of an empty frame
  // below would be invalid.
  ASSERT_TRUE(run.outcome.primed);
  EXPECT_EQ(run.outcome.frame.at<cv::Vec3b>(0, 0)[0], 9);  // the ninth frame after the settle time
  EXPECT_EQ(run.detect_calls, 9);                         // none during the settle time
}

TEST(Priming, EndsWithoutCalibrationOnStopOrFailedGrab) {
  using I = ScriptedSource::Item;
  struct Case {
    std::vector<ScriptedSource::Item> items;
    std::vector<int> faces;
    bool stop_at_end;
    std::vector<std::string> last_lines;
  };
  Constants one_frame;
  // A requirement of 0 is raised to 1, as the "1/1" at the end of this test shows. Without that
  // floor, priming could complete before any face was seen.
  one_frame.CALIBRATION_FACE_FRAMES_REQUIRED = 0;  // at least one frame counts
  one_frame.CAMERA_SETTLE_TIME_SEC = 0.0;
  // In the first case neither two faces nor none counts as a stable face, and the stop ends the
  // run. In the second the failed grab ends it, so one more line precedes the closing one and
  // stop_event reads False.
  const std::vector<Case> cases = {
      {{{I::Frame, 1}, {I::Frame, 2}}, {2, 0}, true,
       {"ProcessAWorker.run() - priming did not complete (stop_event=True); exiting without calibration"}},
      {{{I::Frame, 1}, {I::Failed}}, {0}, false,
       {"ProcessAWorker.run() - priming loop: failed to grab frame, exiting priming",
        "ProcessAWorker.run() - priming did not complete (stop_event=False); exiting without calibration"}},
  };
  for (const auto& c : cases) {
    ScriptedSource source;
    source.items = c.items;
    const PrimingRun run = prime(source, c.faces, one_frame, c.stop_at_end);
    EXPECT_FALSE(run.outcome.primed);
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), c.last_lines.size());
    // Only the tail of the log is compared, since the start-up lines before it are not the subject
    // here. The size check above keeps the iterator from running off the front of the vector.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.last_lines.size()), lines.end()),
              c.last_lines);
    EXPECT_EQ(run.out.find("reset"), std::string::npos);  // the counter was never above 0
  }
  ScriptedSource single;
  single.items = {{I::Frame, 7}};
  const PrimingRun run = prime(single, {1}, one_frame, false);
  EXPECT_TRUE(run.outcome.primed);
  EXPECT_THAT(run.out, HasSubstr("stable_face_frames=1/1"));
}

// The arguments 75 and 450 are the capacities of the window of output samples and of the
// normalisation window. The jitter function is injected, so a fixed factor of 1.05 replaces
// randomness and its inputs can be recorded.
TEST(PulseTrack, NormalisesFromTheFifteenthValidSampleAndHoldsWithJitter) {
  std::vector<double> jitter_inputs;
  PulseTrack track(75, 450, [&](double v) {
    jitter_inputs.push_back(v);
    return v * 1.05;
  });
  EXPECT_EQ(track.hold(), 0.7);  // nothing measured yet: placeholder, added nowhere
  EXPECT_TRUE(track.ibi_win().empty());
  EXPECT_TRUE(jitter_inputs.empty());

  // The samples run from 0.60 to 0.74 with a mean of 0.67. The first 14 come back unchanged; the
  // fifteenth is included in its own mean and comes back as 0.74 / 0.67, about 1.1045.
  std::vector<double> raw;
  for (int i = 0; i < 15; ++i) raw.push_back(0.6 + 0.01 * i);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(track.add_valid(raw[i], 15), raw[i]);
  double mean15 = 0;
  for (double r : raw) mean15 += r / 15;
  EXPECT_NEAR(track.add_valid(raw[14], 15), raw[14] / (mean15 + 1e-9), 1e-15);
  EXPECT_EQ(track.ibi_win().size(), 15u);

  // hold() jitters the newest output sample and appends the result, so the next hold starts from
  // the jittered value: 1.1045 becomes about 1.1597 and then 1.2177. The output window grows from
  // 15 to 17 while the normalisation window stays at 15.
  const double newest = track.ibi_win().newest();
  EXPECT_DOUBLE_EQ(track.hold(), newest * 1.05);
  EXPECT_DOUBLE_EQ(track.hold(), newest * 1.05 * 1.05);  // a long miss drifts as a product
  EXPECT_EQ(jitter_inputs.size(), 2u);
  EXPECT_EQ(track.pulse_norm_win().size(), 15u);  // held samples never enter normalisation
  EXPECT_EQ(track.ibi_win().size(), 17u);

  // Enough samples to overfill both windows, so each must stop at its own capacity.
  for (int i = 0; i < 500; ++i) track.add_valid(1.0, 15);
  EXPECT_EQ(track.ibi_win().size(), 75u);
  EXPECT_EQ(track.pulse_norm_win().size(), 450u);
}

// Synthetic frames: the whole frame has one skin colour, so the face polygon of the scripted
// landmarks is all skin and the ratio is known.
struct LoopFixture {
  // Without an explicit band, the band is calibrated from the same colour the test frames have, so
  // the whole face polygon counts as skin. The argument of value_or is evaluated in either case,
  // so the calibration runs even when a band is passed.
  explicit LoopFixture(std::vector<int> faces, std::optional<HsvBand> band = std::nullopt)
      : finder(std::move(faces)), skin_band(band.value_or(calibrate_skin_band(skin_frame()))),
        loop(finder, skin_band, constants, [](double v) { return v * 0.95; }, out, err) {
    loop.start(0.0);
    // A static flag that outlives the fixture; it is set here so that the exact line counts below
    // do not depend on what an earlier test left behind.
    DebugTools::verbose = false;
  }
  static cv::Mat skin_frame() { return cv::Mat(240, 426, CV_8UC3, cv::Scalar(90, 120, 180)); }
  struct Pass {
    phys_data_dict phys;
    display_dict display;
  };
  // Each pass starts from fresh records that analyse() fills in place, so a field still at its
  // initial value was not written in this pass. Only the loop itself remembers earlier passes. The
  // wall time is fixed, while mono_now can be moved by the test.
  Pass pass(const cv::Mat& frame, double mono_now = 0.0) {
    Pass p{phys_data_dict::create(0.0, 15.0), display_dict()};
    loop.analyse(frame, p.phys, p.display, mono_now, 1.7e9);
    return p;
  }
  Constants constants;
  ScriptedFaceFinder finder;
  HsvBand skin_band;
  std::ostringstream out, err;
  // Must stay the last member: it is constructed from the finder, band, constants and streams
  // above, and members are initialised in declaration order.
  AnalysisLoop loop;
};

TEST(AnalysisLoop, OneFaceGivesTheSkinRatioAndOtherCountsAreHeld) {
  // The four counts drive the passes in turn: no face, a valid face, two faces, a valid face. Zero
  // and two faces are both misses but keep their own face_count.
  LoopFixture f({0, 1, 2, 1});
  const cv::Mat frame = LoopFixture::skin_frame();

  const auto none = f.pass(frame);  // before any valid frame: placeholder
  EXPECT_EQ(none.phys.pulse_wave, 0.7);
  EXPECT_TRUE(none.phys.bad_face);
  EXPECT_EQ(none.phys.face_count, Whole(0));
  EXPECT_TRUE(std::isnan(none.phys.face_confidence));
  EXPECT_TRUE(none.phys.skin_mask_px.is_nan());
  // Equal data pointers mean that the camera image shares the frame's pixels and is not a copy.
  // Drawing into it would change the caller's frame as well.
  EXPECT_EQ(none.display.camera.data, frame.data);
  EXPECT_EQ(none.display.face.size(), cv::Size(300, 300));  // still the blank image
  EXPECT_TRUE(f.loop.pulse_track().ibi_win().empty());

  const auto one = f.pass(frame);
  // The ratio is (mean green + 1) / (mean red + 1), here 121 / 181, about 0.6685. The frame is in
  // blue, green, red order, so 120 is green and 180 is red.
  const double ratio = (120.0 + 1.0) / (180.0 + 1.0);
  EXPECT_DOUBLE_EQ(one.phys.pulse_wave, ratio);  // fewer than 15 valid samples: raw ratio
  EXPECT_FALSE(one.phys.bad_face);
  EXPECT_EQ(one.phys.face_count, Whole(1));
  EXPECT_DOUBLE_EQ(one.phys.face_confidence, detector_score_to_confidence(1.5));
  EXPECT_DOUBLE_EQ(one.phys.skin_red, 180.0);
  EXPECT_EQ(one.display.face.size(), frame.size());
  cv::Mat skin_pixels;
  // The mask image keeps the original colour where skin was accepted and is black elsewhere.
  // Counting the exact skin colour gives a pixel count independent of skin_mask_px to compare with
  // it.
  cv::inRange(one.display.mask, cv::Scalar(90, 120, 180), cv::Scalar(90, 120, 180), skin_pixels);
  const long skin_px = cv::countNonZero(skin_pixels);
  EXPECT_GT(skin_px, 2000);
  EXPECT_EQ(one.phys.skin_mask_px, Whole(skin_px));
  EXPECT_EQ(one.display.mask.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));  // outside the polygon

  const auto two = f.pass(frame);
  EXPECT_EQ(two.phys.face_count, Whole(2));
  EXPECT_TRUE(two.phys.bad_face);
  EXPECT_TRUE(std::isnan(two.phys.face_confidence));
  // The held value is 0.6685 * 0.95, about 0.6351, and it joins the window, which grows to 2. The
  // first miss added nothing because there was no sample to hold.
  EXPECT_DOUBLE_EQ(two.phys.pulse_wave, ratio * 0.95);  // jittered newest sample
  EXPECT_EQ(f.loop.pulse_track().ibi_win().size(), 2u);

  f.pass(frame);
  EXPECT_EQ(f.loop.counts().face_hits, 2);
  EXPECT_EQ(f.loop.counts().face_misses, 2);
  // A line is printed when the face state changes, and a miss on the very first frame counts as
  // such a change. With these counts the state flips on each pass, hence four lines.
  const auto lines = lines_of(f.out.str());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(payload(lines[0]), "FACE_LOST: confidence=n/a");
  EXPECT_EQ(payload(lines[1]), "FACE_RECOVERED");
  EXPECT_EQ(payload(lines[2]), "FACE_LOST: confidence=n/a");
  EXPECT_EQ(payload(lines[3]), "FACE_RECOVERED");
}

TEST(AnalysisLoop, AnEmptySkinMaskHoldsButKeepsTheFaceFields) {
  LoopFixture f({1, 1});
  f.pass(LoopFixture::skin_frame());
  const cv::Mat blue(240, 426, CV_8UC3, cv::Scalar(200, 40, 10));  // far outside the skin band
  // The detector still finds one face here, so the miss comes from the colour test alone. The
  // pixel count is a real 0 and the confidence stays known, but a colour mean over no pixels is
  // NaN.
  const auto held = f.pass(blue);
  EXPECT_TRUE(held.phys.bad_face);
  EXPECT_EQ(held.phys.skin_mask_px, Whole(0));
  EXPECT_TRUE(std::isnan(held.phys.skin_red));
  EXPECT_DOUBLE_EQ(held.phys.face_confidence, detector_score_to_confidence(1.5));
  EXPECT_DOUBLE_EQ(held.phys.pulse_wave, (121.0 / 181.0) * 0.95);
  EXPECT_EQ(held.display.mask.size(), blue.size());
  // countNonZero accepts one channel only, so reshape(1) views the three-channel image as a wider
  // single-channel one.
  EXPECT_EQ(cv::countNonZero(held.display.mask.reshape(1)), 0);
  EXPECT_GT(cv::countNonZero(held.display.face.reshape(1)), 0);
  // With one face found, the lost-face line can give its confidence: 1 / (1 + exp(-1.5)) = 0.818,
  // where other counts print n/a.
  EXPECT_THAT(payload(lines_of(f.out.str()).back()), "FACE_LOST: confidence=0.818");
}

TEST(AnalysisLoop, NormalisesAfterFifteenValidFrames) {
  // The band spans the whole HSV range of 8-bit OpenCV images, where hue ends at 179. The changing
  // green level therefore cannot push a frame out of the skin mask and cause a hold.
  LoopFixture f({}, HsvBand{{0, 0, 0}, {179, 255, 255}});
  cv::Mat frame = LoopFixture::skin_frame();
  double raw_sum = 0;
  for (int i = 0; i < 15; ++i) {
    // Green cycles through 120, 121 and 122, five times each in 15 frames, so the mean ratio is
    // 122 / 181. The last frame has 123 / 181 and is normalised to 123 / 122, about 1.0082.
    frame.setTo(cv::Scalar(90, 120 + (i % 3), 180));
    const double raw = (120.0 + (i % 3) + 1.0) / 181.0;
    raw_sum += raw;
    const auto p = f.pass(frame);
    if (i < 14) {
      EXPECT_DOUBLE_EQ(p.phys.pulse_wave, raw) << i;
    } else {
      EXPECT_NEAR(p.phys.pulse_wave, raw / (raw_sum / 15 + 1e-9), 1e-12);
    }
  }
}

TEST(AnalysisLoop, AFailingFrameIsHeldCountedAndReportedAtARateLimit) {
  // A count of -1 makes the scripted detector throw. The loop must catch that, hold the last
  // sample and leave face_count as NaN, since the number of faces is unknown and not zero.
  LoopFixture f({1, -1, -1, -1, 1});
  const cv::Mat frame = LoopFixture::skin_frame();
  f.pass(frame, 0.0);
  const auto failed = f.pass(frame, 1.0);
  EXPECT_TRUE(failed.phys.bad_face);
  EXPECT_TRUE(failed.phys.face_count.is_nan());
  EXPECT_DOUBLE_EQ(failed.phys.pulse_wave, (121.0 / 181.0) * 0.95);
  f.pass(frame, 5.0);
  // The failure at 1.0 is reported at once and the one at 5.0 stays silent. The one at 11.5 comes
  // 10.5 s after the last report, so it prints again and covers both: 2 since the last report, 3
  // in all.
  f.pass(frame, 11.5);
  const auto recovered = f.pass(frame, 12.0);
  EXPECT_FALSE(recovered.phys.bad_face);
  EXPECT_EQ(f.loop.frame_errors(), 3);
  EXPECT_THAT(lines_of(f.err.str()),
              ElementsAre("ProcessAWorker.run() - frame analysis failed, sample held (1 since last report, 1 in "
                          "all): scripted detector failure",
                          "ProcessAWorker.run() - frame analysis failed, sample held (2 since last report, 3 in "
                          "all): scripted detector failure"));
}

TEST(AnalysisDiagnostics, PulseDiagLineAveragesTheIntervalAndRestarts) {
  PulseDiagnostics diag;
  diag.start(10.0);
  // Means use different divisors. The pulse is (1.0 + 1.2 + 0) / 3 = 0.733333, as a NaN pulse adds
  // nothing but its frame still counts. Blue is (100 + 110) / 2 = 105, because frames without a
  // colour are left out. The mask size is 4000 / 3 = 1333.3, and the NaN pulse is counted as flat.
  diag.add_single_face(1000, 0.8, false, {100, 120, 150}, 1.0);
  diag.add_single_face(3000, 0.6, false, {110, 130, 160}, 1.2);
  diag.add_single_face(0, 0.7, true, {NAN, NAN, NAN}, NAN);
  EXPECT_FALSE(diag.check(10.5, 1.0));
  EXPECT_EQ(diag.check(11.0, 1.0),
            "PulseDiag | frames=3 avg_pulse=0.733333 avg_b=105.000 avg_g=125.000 avg_r=155.000 avg_mask_px=1333.3 "
            "empty_masks=1 flat_pulse_frames=1 avg_face_conf=0.700");
  EXPECT_FALSE(diag.check(12.5, 1.0));  // an interval without single-face frames: no line
  // The interval starts from zero again. Without any colour sample the means print as 0.000,
  // whereas the NaN confidence does carry through to the average.
  diag.add_single_face(0, NAN, true, {NAN, NAN, NAN}, 0.7);
  EXPECT_EQ(diag.check(13.5, 1.0),
            "PulseDiag | frames=1 avg_pulse=0.700000 avg_b=0.000 avg_g=0.000 avg_r=0.000 avg_mask_px=0.0 "
            "empty_masks=1 flat_pulse_frames=0 avg_face_conf=nan");
}

TEST(AnalysisDiagnostics, ConfidenceAveragesAndTelemetryRates) {
  ConfidenceAverager avg;
  // The interval runs from the first sample at 100.0 and is due at 101.0. The sample that
  // completes it is included, so confidence is (0.8 + 0.6 + 0.7) / 3 = 0.7 and raw score (1.4 +
  // 0.4 + 0.9) / 3 = 0.9. The sample at 101.2 already belongs to the next interval.
  EXPECT_FALSE(avg.add(0.8, 1.4, 100.0));
  EXPECT_FALSE(avg.add(0.6, 0.4, 100.5));
  EXPECT_EQ(avg.add(0.7, 0.9, 101.0), "face_confidence: 0.700 | raw_face_score: 0.900");
  EXPECT_FALSE(avg.add(0.5, 0.5, 101.2));

  // Each count is divided by the 2.0 s elapsed: 30 frames in give 15.0, 29 messages out give 14.5.
  // An unknown output depth stays unset instead of becoming 0, and zero elapsed time gives NaN
  // instead of a division result.
  const ProcessAStats s = process_a_stats({30, 20, 10, 29}, 2.0, 4, std::nullopt, 75, 75);
  EXPECT_EQ(s.input_fps, 15.0);
  EXPECT_EQ(s.output_fps, 14.5);
  EXPECT_EQ(s.face_hit_rate, 10.0);
  EXPECT_EQ(s.face_miss_rate, 5.0);
  EXPECT_EQ(s.input_q, 4);
  EXPECT_FALSE(s.output_q);
  EXPECT_TRUE(std::isnan(process_a_stats({1, 1, 0, 1}, 0.0, 0, 0, 0, 75).input_fps));

  // Milliseconds are cut off, not rounded: .9999 must print as .999, since rounding up would need
  // a carry into the seconds. The pattern leaves date and time of day open.
  EXPECT_THAT(diagnostic_timestamp(1.7e9 + 0.9999), ::testing::MatchesRegex(
                                                         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.999"));
}

TEST(FaceLightCheck, ComparesTheFaceRedLevelWithTheProfileBand) {
  using P = FaceLightProfile;
  // The fields are nested optionals. std::optional<double>() is a field that is present but holds
  // no value, while std::nullopt means the field is absent. An absent bound falls back to 140 or
  // 190; a present but empty one switches that side of the check off.
  const P c920{"c920", 50.0, 140.0, 190.0};
  const P dflt{"DEFAULT", 50.0, std::optional<double>(), std::optional<double>()};
  const P inverted{"odd", 50.0, 200.0, 100.0};
  const P no_low{"half", 50.0, std::optional<double>(), 150.0};
  const P no_fields{std::nullopt, 50.0, std::nullopt, std::nullopt};
  const P no_gain{"nogain", std::nullopt, 70.0, 150.0};
  struct Case {
    const char* system;
    std::optional<P> profile;
    double red;
    std::string first_line;  // empty: nothing printed
    std::string note;        // "", "under", "clip"
  };
  // The low bound is inclusive and the high one is not: 140.0 is fine and 190.0 clips. The
  // comparison uses the unrounded mean, so 189.96 passes though it prints as 190.0. With the
  // inverted band, 150 violates both bounds and the under-lit note wins.
  const std::vector<Case> cases = {
      {"Windows", c920, 140.0, "ProcessAWorker.run() - Face red channel: 140.0 / 255 (c920 profile, ok band 140-190)", ""},
      {"Windows", c920, 139.0, "", "under"},
      {"Windows", c920, 190.0, "", "clip"},
      {"Windows", c920, 189.96, "ProcessAWorker.run() - Face red channel: 190.0 / 255 (c920 profile, ok band 140-190)", ""},
      {"Windows", dflt, 250.0, "ProcessAWorker.run() - Face red channel: 250.0 / 255 (DEFAULT profile, ok band uncalibrated for this camera)", ""},
      {"Windows", inverted, 150.0, "", "under"},
      {"Windows", no_low, 20.0, "", ""},
      {"Windows", no_low, 160.0, "", "clip"},
      {"Windows", no_fields, 100.0, "ProcessAWorker.run() - Face red channel: 100.0 / 255 (default profile, ok band 140-190)", "under"},
      {"Windows", std::nullopt, 200.0, "ProcessAWorker.run() - Face red channel: 200.0 / 255 (default profile, ok band 140-190)", "clip"},
      {"Darwin", std::nullopt, 250.0, "", ""},  // built-in camera: no check at all
      {"Darwin", no_gain, 250.0, "", ""},
      {"Darwin", P{"brio", 50.0, 70.0, 150.0}, 60.0, "", "under"},
      {"Linux", c920, 250.0, "", ""},
  };
  for (const auto& c : cases) {
    // The system name must be in the environment while Constants is built, and is removed right
    // after so that it does not leak into other tests.
    setenv("KESTROVIA_STANDIN_SYSTEM", c.system, 1);
    const Constants constants;
    unsetenv("KESTROVIA_STANDIN_SYSTEM");
    // The red channel's mean over the 25 pixels of the box is c.red.
    const double lo = std::floor(c.red);
    cv::Mat roi(5, 5, CV_8UC3, cv::Scalar(10, 20, lo));
    // Raises the red value by one in as many of the 25 pixels as the fraction needs. For 189.96
    // that is 24 pixels at 190 and one at 189, giving 4749 / 25. Targets must therefore be
    // multiples of 0.04.
    const int up = static_cast<int>(std::lround((c.red - lo) * 25));
    for (int i = 0; i < up; ++i) roi.at<cv::Vec3b>(i / 5, i % 5)[2] = static_cast<unsigned char>(lo + 1);
    std::ostringstream out;
    const auto event = check_face_light(roi, c.profile, constants, out);
    const auto lines = lines_of(out.str());
    SCOPED_TRACE(std::string(c.system) + " " + std::to_string(c.red));
    // The check runs on Windows with or without a profile, on Darwin only when a profile with a
    // gain cap is present, and never on Linux.
    const bool runs = !(std::string(c.system) == "Linux" || (std::string(c.system) == "Darwin" &&
                                                             (!c.profile || c.profile->gain_cap == std::nullopt)));
    if (!runs) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_FALSE(lines.empty());
    if (!c.first_line.empty()) {
      EXPECT_EQ(lines[0], c.first_line);
    }
    if (c.note.empty()) {
      EXPECT_EQ(lines.size(), 1u);
    } else if (c.note == "under") {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], HasSubstr("NOTE: Face under-lit (red="));
      EXPECT_THAT(lines[1], HasSubstr(" \u2014 more light would help (raising gain would only amplify noise)."));
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], HasSubstr("NOTE: Face red channel near clipping (red="));
    }
    // Only clipping returns an event; an under-lit face is reported in the log alone.
    EXPECT_EQ(event.has_value(), c.note == "clip");
    if (event) {
      EXPECT_DOUBLE_EQ(event->face_red, c.red);
    }
  }
}

}  // namespace
}  // namespace kestrovia
