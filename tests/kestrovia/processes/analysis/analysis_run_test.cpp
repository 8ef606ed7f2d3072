/*
 * Drives run_analysis from start-up to its end through a fake set of queue and event callbacks,
 * without processes or real waiting. FakeSession holds the frames going in, the messages coming
 * out and the simulated time, which advances only inside its callbacks. run() supplies the
 * scripted finder, a fixed jitter and both clocks, then returns how the run ended with its log.
 * The tests cover the normal path, stops, start-up failures, incomplete priming and a failing
 * queue, and check that the queues are released exactly once in the cases that end early or
 * normally.
 */
#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debug_tools.h"
#include "kestrovia/processes/analysis/analysis_run.h"
#include "scripted_face_finder.h"

namespace kestrovia {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedFaceFinder;

// A trailing newline adds no empty entry, so back() is the last line actually printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

cv::Mat skin_frame() { return cv::Mat(240, 426, CV_8UC3, cv::Scalar(90, 120, 180)); }

// Queues and events of one worker run in simulated time: a frame arrives every 1/15 s.
struct FakeSession {
  std::deque<std::optional<CaptureFrame>> frames;  // nullopt: nothing arrives in this wait
  std::vector<AnalysisOutput> sent;
  std::vector<ProcessAStats> stats;
  std::vector<TooBrightEvent> too_bright;
  std::vector<std::string> failures;
  int releases = 0;
  int takes = 0;
  int empty_takes_before_stop = -1;  // stop after this many waits on an empty queue
  int refused_puts_before_stop = -1;  // the output queue stays full, then stop
  int pause_waits = 0;
  bool stop = false;
  bool pause = false;
  int throw_on_take = -1;  // the take with this number fails
  double t = 0.0;

  // The callbacks capture this, so the session must stay in place for as long as the returned
  // object is used. Tests set up the fields first and read them after the run.
  AnalysisIo io() {
    AnalysisIo io;
    io.take = [this](double timeout) -> std::optional<CaptureFrame> {
      // Throws before the queue or the clock is touched, so the failed take loses no frame.
      // Numbering starts at 0.
      if (takes++ == throw_on_take) throw std::runtime_error("damaged message");
      if (frames.empty()) {
        t += timeout;
        // The counter is compared before it is lowered, so with 8 the stop is set during the ninth
        // empty wait. Negative values leave this switched off.
        if (empty_takes_before_stop >= 0 && empty_takes_before_stop-- == 0) stop = true;
        return std::nullopt;
      }
      auto item = frames.front();
      frames.pop_front();
      t += item ? 1.0 / 15 : timeout;
      return item;
    };
    io.put = [this](const AnalysisOutput& m, double timeout) {
      if (refused_puts_before_stop >= 0) {
        t += timeout;
        // Once the stop is set the counter is -1 and a further put would be accepted. An empty
        // sent list therefore also shows that no put follows the stop.
        if (refused_puts_before_stop-- == 0) stop = true;
        return false;
      }
      sent.push_back(m);
      return true;
    };
    io.stop_set = [this] { return stop; };
    io.pause_set = [this] { return pause; };
    io.wait_stop = [this](double timeout) {
      t += timeout;
      // The pause is never lifted here, so the third wait sets the stop; otherwise the run would
      // stay paused forever.
      if (pause && ++pause_waits == 3) stop = true;  // a stop while paused is seen
      return stop;
    };
    io.input_depth = [this] { return static_cast<long long>(frames.size()); };
    io.output_depth = [] { return std::optional<long long>(); };
    io.publish_stats = [this](const ProcessAStats& s) { stats.push_back(s); };
    io.publish_too_bright = [this](const TooBrightEvent& e) { too_bright.push_back(e); };
    io.publish_failure = [this](const std::string& r) { failures.push_back(r); };
    io.release_queues = [this] { ++releases; };
    return io;
  }

  void add_frames(int n, const cv::Mat& frame = skin_frame()) {
    for (int i = 0; i < n; ++i) frames.push_back(CaptureFrame{true, frame});
  }
};

struct RunResult {
  AnalysisEnd end;
  std::vector<std::string> out;
  std::string err;
};

// Frames arrive at k/15 s; with a settle time of 0.95 s the first 14 are dropped.
Constants test_constants() {
  Constants c;
  // Chosen to fall between two arrivals, 14/15 = 0.933 s and 15/15 = 1.0 s, so rounding in the
  // summed clock cannot change how many frames are dropped.
  c.CAMERA_SETTLE_TIME_SEC = 0.95;
  return c;
}

// Runs one session to its end and returns the log as lines. Both clocks come from the session's
// own time, the wall clock being offset by 1.7e9, so they advance together. An empty make_finder
// selects the scripted finder.
RunResult run(FakeSession& s, std::vector<int> faces, const Constants& constants = test_constants(),
              std::function<std::unique_ptr<FaceFinder>(const std::string&)> make_finder = {}) {
  DebugTools::verbose = false;
  std::ostringstream out, err;
  if (!make_finder) {
    make_finder = [faces](const std::string&) { return std::make_unique<ScriptedFaceFinder>(faces); };
  }
  // Start-up checks that the landmark file really exists, so the path must point at the one in the
  // source tree even though the scripted finder ignores it.
  const std::string model = std::string(KESTROVIA_SOURCE_DIR) + "/src/kestrovia/shape_predictor_68_face_landmarks.dat";
  AnalysisSetup setup{constants,
                      std::nullopt,
                      std::nullopt,
                      [model](const std::string&) { return model; },
                      make_finder,
                      [](double v) { return v * 1.02; },
                      {[&s] { return 1.7e9 + s.t; }, [&s] { return s.t; }},
                      out,
                      err};
  const AnalysisEnd end = run_analysis(s.io(), setup);
  return {end, lines_of(out.str()), err.str()};
}

// Gives the first line that contains the text, or the size of the list when there is none, so
// callers test for absence by comparing with size().
size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(AnalysisRun, StartsUpPrimesCalibratesAndSendsOneMessagePerFrame) {
  FakeSession s;
  s.add_frames(20);  // 15 within the settle second, then priming, then the loop
  s.add_frames(40);
  // The failed grab is the only thing that ends this run. The five frames behind it must still be
  // in the queue afterwards, which shows that nothing more was taken.
  s.frames.push_back(CaptureFrame{false, {}});
  s.add_frames(5);  // behind the failed grab: never analysed
  const RunResult r = run(s, {});
  EXPECT_EQ(r.end, AnalysisEnd::failed_grab);

  const std::vector<std::string> in_order = {
      "ProcessAWorker.run() - Starting ProcessA...",
      "ProcessAWorker.run() - Starting dlib model path resolution...",
      "ProcessAWorker.run() - initializing dlib.shape_predictor...",
      "ProcessAWorker.run() - dlib.shape_predictor loaded",
      "ProcessAWorker.run() - entering initial face-detection priming loop",
      "stable_face_frames=5/5",
      "ProcessAWorker.run() - Setting Skin Mask Values",
      "ProcessAWorker.run() - Skin mask calibrated from raw_roi: low=[",
      "ProcessAWorker.run() - Defining baseline length",
      "ProcessAWorker.run() - Setting Start Time",
      "ProcessAWorker.run() - Session epoch (unix s, CSV time 0): 1700000001.",
      "ProcessAWorker.run() - entering main processing loop",
      "ProcessAWorker.run() - Breaking Main Loop: Failed to grab frame",
      "ProcessAWorker.run() - ProcessA ending...",
      "ProcessAWorker.run() - ProcessA ended."};
  // Each text must first appear no earlier than the one before it. Other lines may stand in
  // between, so added log output does not break the test.
  size_t last = 0;
  for (const auto& text : in_order) {
    const size_t at = index_of(r.out, text);
    ASSERT_LT(at, r.out.size()) << "missing: " << text;
    EXPECT_GE(at, last) << "out of order: " << text;
    last = at;
  }
  EXPECT_EQ(r.out.back(), "ProcessAWorker.run() - ProcessA ended.");
  EXPECT_EQ(s.frames.size(), 5u);
  EXPECT_EQ(s.releases, 1);

  // 60 frames: 14 dropped in the settle time, 5 to prime, 41 analysed.
  ASSERT_EQ(s.sent.size(), 41u);
  // The window length of 75 is 5 s at 15 frames a second. The first message holds a single raw
  // ratio, 121 / 181, because normalisation needs 15 valid samples.
  const AnalysisOutput& first = s.sent.front();
  EXPECT_EQ(first.fps, 15);
  EXPECT_EQ(first.ibi_winsize, 75);
  ASSERT_EQ(first.ibi_win.size(), 1u);
  EXPECT_DOUBLE_EQ(first.ibi_win[0], 121.0 / 181.0);
  EXPECT_DOUBLE_EQ(first.phys.time, 0.0);                // the wait for the first frame starts at the epoch
  EXPECT_NEAR(s.sent[1].phys.fps, 15.0, 1e-6);           // pass start to pass start
  EXPECT_NEAR(s.sent[1].phys.time, 1.0 / 15, 1e-6);
  EXPECT_EQ(s.sent.back().ibi_win.size(), 41u);
  EXPECT_EQ(s.sent[10].ibi_win.size(), 11u);  // each message holds the window as it was then
  EXPECT_TRUE(std::isnan(first.phys.fps));   // no time passed between the epoch and the first pass
  // 40 frames at 15 a second: two telemetry periods of about a second.
  ASSERT_GE(s.stats.size(), 2u);
  // The lower limit is loose because a telemetry period ends on a frame boundary and need not be
  // exactly one second.
  EXPECT_GT(s.stats[1].input_fps, 13.0);
  EXPECT_EQ(s.stats[1].ibi_target, 75);
  EXPECT_TRUE(s.too_bright.empty());
  EXPECT_TRUE(s.failures.empty());
}

TEST(AnalysisRun, AStopIsSeenWhileWaitingForFramesOrForRoomOrWhilePaused) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&)> arrange;
    size_t sent;
  };
  // After the 14 dropped and 5 priming frames, the first case has 31 - 19 = 12 frames to send
  // before its queue runs dry. The other two reach the main loop with frames waiting but send
  // none. Ending as stopped, not as not_primed, shows that a pause set from the beginning does not
  // hold up priming.
  const std::vector<Case> cases = {
      {"empty input", [](FakeSession& s) { s.empty_takes_before_stop = 8; }, 12},
      {"full output", [](FakeSession& s) { s.refused_puts_before_stop = 8; }, 0},
      {"paused", [](FakeSession& s) { s.pause = true; }, 0},
  };
  for (const auto& c : cases) {
    FakeSession s;
    s.add_frames(21);
    if (std::string(c.what) == "empty input") s.add_frames(10);
    c.arrange(s);
    const RunResult r = run(s, {});
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.end, AnalysisEnd::stopped);
    EXPECT_EQ(s.sent.size(), c.sent);
    EXPECT_EQ(s.releases, 1);
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[r.out.size() - 2], "ProcessAWorker.run() - ProcessA ending...");
    EXPECT_EQ(r.out.back(), "ProcessAWorker.run() - ProcessA ended.");
    EXPECT_EQ(index_of(r.out, "ProcessA is paused.") < r.out.size(), std::string(c.what) == "paused");
  }
}

TEST(AnalysisRun, StartUpFailuresAreReportedAndReleaseTheQueues) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&, Constants&)> arrange;
    std::function<std::unique_ptr<FaceFinder>(const std::string&)> make_finder;
    std::string reason;
  };
  const auto unreadable = [](const std::string&) -> std::unique_ptr<FaceFinder> {
    throw LandmarkModelError("unexpected end of file");
  };
  // The black frames and the zero rate both need 25 frames, since priming uses up 19 before
  // calibration and the rate check are reached. The empty finder entry selects the default in
  // run().
  const std::vector<Case> cases = {
      {"model unreadable", [](FakeSession&, Constants&) {}, unreadable, "unexpected end of file"},
      {"no skin in the face box",
       [](FakeSession& s, Constants&) { s.add_frames(25, cv::Mat::zeros(240, 426, CV_8UC3)); }, {},
       "ProcessAWorker.run() - Unable to derive skin-mask calibration from the detected face ROI"},
      {"no frame rate", [](FakeSession& s, Constants& c) { s.add_frames(25); c.CAM_FPS = 0; }, {},
       "Constants.CAM_FPS must be positive"},
  };
  for (const auto& c : cases) {
    FakeSession s;
    Constants constants = test_constants();
    c.arrange(s, constants);
    const RunResult r = run(s, {}, constants, c.make_finder);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.end, AnalysisEnd::startup_failed);
    // The same reason must reach both the failure event and the error stream, exactly once each.
    EXPECT_EQ(s.failures, std::vector<std::string>{c.reason});
    EXPECT_EQ(r.err, "ProcessAWorker.run() - start-up failed: " + c.reason + "\n");
    EXPECT_EQ(s.releases, 1);
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST(AnalysisRun, PrimingThatDoesNotCompleteReleasesWithoutTheEndLines) {
  FakeSession s;
  s.add_frames(20);
  s.frames.push_back(CaptureFrame{false, {}});
  const RunResult r = run(s, {}, test_constants(), [](const std::string&) {
    // Of the 20 frames, 6 reach the detector. The two faces on the third break the streak, and the
    // three frames left cannot make up the five needed before the grab fails.
    return std::make_unique<ScriptedFaceFinder>(std::vector<int>{1, 1, 2}, 0);
  });
  EXPECT_EQ(r.end, AnalysisEnd::not_primed);
  EXPECT_EQ(s.releases, 1);
  // The last line is still the priming message, so the "ProcessA ended." lines are not printed on
  // this path, although the queues are released.
  EXPECT_EQ(r.out.back(),
            "ProcessAWorker.run() - priming did not complete (stop_event=False); exiting without calibration");
}

TEST(AnalysisRun, AFailingQueueOperationIsReportedAndTheLoopGoesOn) {
  FakeSession s;
  s.add_frames(30);
  // Takes 0 to 18 serve settling and priming, so number 22 is the fourth take of the main loop.
  s.throw_on_take = 22;  // in the frame loop
  s.frames.push_back(CaptureFrame{false, {}});
  const RunResult r = run(s, {});
  EXPECT_EQ(r.end, AnalysisEnd::failed_grab);
  EXPECT_EQ(s.sent.size(), 11u);  // 30 - 14 settle - 5 priming; the failed take consumed none
  EXPECT_THAT(r.err, HasSubstr("ProcessAWorker.run() - queue operation failed (1 since last report, 1 in all): "
                               "damaged message"));
}

}  // namespace
}  // namespace kestrovia
