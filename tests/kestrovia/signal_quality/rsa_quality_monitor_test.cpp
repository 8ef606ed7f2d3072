// The RSA reliability monitor's ticks, jump detection, window, verdicts, summary and builder,
// with the heart-rate peak confidence scripted.
#include "kestrovia/signal_quality/rsa_quality_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace sq = kestrovia::signal_quality;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The scripted confidence ignores the samples, so the content of this window has no effect on a
// verdict.
const std::vector<double> kPulseWindow(75, 0.0);

// Replaces the spectral confidence with a scripted one, so the tests control the one input that
// would otherwise need a real pulse signal. The base class asks for a confidence once per tick,
// which makes calls a count of ticks.
class ScriptedRsa : public sq::RSAQualityMonitor {
 public:
  using RSAQualityMonitor::RSAQualityMonitor;

  // The default of 0.9 lies above the 0.83 end of the confidence ramp, so this sub-score is 1 and
  // a test sees only the effect it scripts itself.
  std::function<double(int call)> confidence = [](int) { return 0.9; };
  bool fail = false;
  mutable int calls = 0;

  double _peak_confidence(std::span<const double>) const override {
    // Throws before the counter moves, so a failed tick is not included in calls.
    if (fail) throw std::runtime_error("no spectrum");
    // The script receives the index before the increment: the first tick is call 0.
    return confidence(calls++);
  }
};

// The settings of this build: 750 frames, conf ramp (0.7, 0.83), 15 bpm/s, thresholds 0.7 / 0.4.
ScriptedRsa built_monitor() {
  // The window is passed in frames, converted from seconds by Constants. The frame numbers in the
  // tests below rely on the result being 750.
  const Constants& c = Constants::get();
  return ScriptedRsa(15.0, c.processing_window_samples(c.RSA_WINDOW_SEC), c.RSA_QUALITY_CONF_RAMP,
                     c.RSA_QUALITY_HR_STEP_BPM_PER_S, c.RSA_QUALITY_STEP_RAMP,
                     c.RSA_QUALITY_CONTAM_RAMP, c.RSA_QUALITY_RELIABLE_THR,
                     c.RSA_QUALITY_UNRELIABLE_THR);
}

struct Feed {
  // Interval of each frame in ms (60 bpm unless said otherwise) and whether it is contaminated.
  std::function<std::optional<double>(int frame)> ibi = [](int) { return 1000.0; };
  std::function<bool(int frame)> contaminated = [](int) { return false; };
};

// Frames 0 .. last at 15 per second; returns the evaluations.
std::vector<sq::RSAQualitySample> feed(ScriptedRsa& m, int last, const Feed& f = {}, int first = 0) {
  // The monitor keeps its state between calls, so a run can be continued by passing the next frame
  // as first. Starting again at an earlier frame would send times that go backwards.
  std::vector<sq::RSAQualitySample> samples;
  for (int frame = first; frame <= last; ++frame) {
    // Multiples of 15 divide exactly into whole seconds, so ticks fall on frames 0, 15, 30 and so
    // on without rounding drift. Most frames return nothing; a sample comes only from a tick with
    // a full window.
    if (auto s = m.update(kPulseWindow, f.ibi(frame), f.contaminated(frame), false, frame / 15.0)) {
      samples.push_back(*s);
    }
  }
  return samples;
}

// Gives the text of the refusal so that a test can compare it whole. An exception of another type
// passes through and fails the test, and a build that succeeds yields a text that matches no
// expected message.
std::string invalid_argument_message(const auto& build) {
  try {
    build();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(RSAQualityConfig, BuiltFromTheSettings) {
  const sq::RSAQualityMonitor m = sq::rsa_monitor_from_constants(Constants::get(), 15);
  EXPECT_EQ(m.fs(), 15.0);
  EXPECT_EQ(m.rsa_window_frames(), 750);
  EXPECT_EQ(m.conf_ramp(), (sq::Ramp{0.7, 0.83}));
  EXPECT_EQ(m.step_bpm_per_s(), 15.0);
  // The step and contamination ramps fall: the first end scores 0 and the second scores 1, so no
  // jumps is best and two jumps are worst.
  EXPECT_EQ(m.step_ramp(), (sq::Ramp{2.0, 0.0}));
  EXPECT_EQ(m.contam_ramp(), (sq::Ramp{0.05, 0.0}));
  EXPECT_EQ(m.reliable_thr(), 0.7);
  EXPECT_EQ(m.unreliable_thr(), 0.4);
  EXPECT_EQ(m.recompute_sec(), 1.0);
}

TEST(RSAQualityConfig, SettingsThatCanNeverEvaluateAreRefused) {
  Constants no_rate;
  // This refusal comes from Constants, not from the monitor: the valid rate of 15 passed beside it
  // does not help.
  no_rate.CAM_FPS = 0;
  EXPECT_EQ(invalid_argument_message([&] { sq::rsa_monitor_from_constants(no_rate, 15); }),
            "Constants.CAM_FPS must be positive");
  Constants no_window;
  no_window.RSA_WINDOW_SEC = 0;
  EXPECT_EQ(invalid_argument_message([&] { sq::rsa_monitor_from_constants(no_window, 15); }),
            "RSAQualityMonitor: rsa_window_frames must be positive, got 0");
  Constants flat_ramp;
  flat_ramp.RSA_QUALITY_CONF_RAMP = {0.7, 0.7};
  EXPECT_EQ(invalid_argument_message([&] { sq::rsa_monitor_from_constants(flat_ramp, 15); }),
            "RSAQualityMonitor: conf_ramp needs two different ends, got 0.7 twice");

  struct Case {
    double fs, recompute_sec;
    const char* message;
  };
  // The band limit is checked against half the frame rate. 3.6 Hz gives exactly 1.8 Hz and is
  // refused, while 3.7 Hz gives 1.85 Hz and is accepted below, even with a window of a single
  // frame.
  const Case cases[] = {
      {0.0, 1.0, "RSAQualityMonitor: fs must be a positive number, got 0.0"},
      {kNaN, 1.0, "RSAQualityMonitor: fs must be a positive number, got nan"},
      {3.6, 1.0, "RSAQualityMonitor: fs 3.6 Hz leaves no room for the heart-rate band up to 1.8 Hz"},
      {15.0, 0.0, "RSAQualityMonitor: recompute_sec must be a positive number, got 0.0"},
      {15.0, -kInf, "RSAQualityMonitor: recompute_sec must be a positive number, got -inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_argument_message([&] {
                sq::RSAQualityMonitor(c.fs, 750, {0.7, 0.83}, 15.0, {2, 0}, {0.05, 0}, 0.7, 0.4,
                                      c.recompute_sec);
              }),
              c.message);
  }
  EXPECT_NO_THROW(sq::RSAQualityMonitor(3.7, 1, {0.7, 0.83}, 15.0, {2, 0}, {0.05, 0}, 0.7, 0.4));
}

TEST(RSAQualityMonitor, WarmupUntilTheFirstTickWithAFullWindow) {
  ScriptedRsa m = built_monitor();
  EXPECT_FALSE(m.update(kPulseWindow, 1000.0, false, false, 0.0));
  EXPECT_EQ(m.calls, 1);  // the first call is a tick
  // Continues at frame 1 because frame 0 was sent above. Ticks at frames 0, 15, ..., 735 make 50
  // confidence calls, none of them with 750 frames in the window.
  EXPECT_TRUE(feed(m, 749, {}, 1).empty());
  EXPECT_EQ(m.calls, 50);
  EXPECT_TRUE(std::isnan(m.score()));
  EXPECT_EQ(m.state(), "warmup");
  EXPECT_EQ(m.cause(), std::nullopt);
  EXPECT_TRUE(std::isnan(m.conf_p10()));
  EXPECT_EQ(m.step_count(), 0);
  EXPECT_TRUE(std::isnan(m.contam_frac()));
  const sq::RSAQualitySummary s = m.summary();
  EXPECT_EQ(s.evaluated_sec, 0.0);
  EXPECT_TRUE(std::isnan(s.mean_score));
  EXPECT_EQ(s.reliable_frac + s.doubtful_frac + s.unreliable_frac, 0.0);
  EXPECT_EQ(s.final_state, "warmup");

  // The window filled at frame 749, between ticks; the verdict comes at the next tick.
  const auto samples = feed(m, 750, {}, 750);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].state, "reliable");
  EXPECT_EQ(samples[0].score, 1.0);
  EXPECT_EQ(samples[0].cause, std::nullopt);
  EXPECT_EQ(samples[0].conf_p10, 0.9);
  EXPECT_EQ(samples[0].step_count, 0);
  EXPECT_EQ(samples[0].contam_frac, 0.0);
}

TEST(RSAQualityMonitor, TicksEveryFifteenCallsWithoutFrameTimes) {
  ScriptedRsa m = built_monitor();
  // With no time given, the monitor counts calls at its own rate of 15 per second, so the cadence
  // matches that of timed frames.
  for (int call = 0; call < 46; ++call) m.update(kPulseWindow, 1000.0);
  EXPECT_EQ(m.calls, 4);  // calls 0, 15, 30, 45
}

TEST(RSAQualityMonitor, VerdictsOfAFullWindow) {
  struct Case {
    const char* name;
    std::function<double(int)> confidence;
    Feed feed;
    double score;
    const char* state;
    std::optional<std::string> cause;
  };
  // Frames from 100 on lie inside the evaluated window of frames 1 to 750. The contamination ramp
  // reaches 0 at 5 percent, which is 37.5 of 750 frames, so 11 bad frames score 1 - 11/37.5 =
  // 0.707 and stay reliable, while 12 score 0.68.
  const auto bad_frames = [](int count) {
    return [count](int frame) { return frame >= 100 && frame < 100 + count; };
  };
  const auto jumps = [](int count) {
    // 80 bpm on count consecutive ticks from t = 20 s, 60 bpm otherwise: one jump up, one down.
    return [count](int frame) -> std::optional<double> {
      // 1000 ms is 60 bpm and 750 ms is 80 bpm. A change of 20 bpm between ticks one second apart
      // exceeds the limit of 15 bpm/s, both on the way up and on the way down.
      return frame >= 300 && frame < 300 + 15 * count ? 750.0 : 1000.0;
    };
  };
  const auto constant = [](double c) { return [c](int) { return c; }; };
  // A case lowers one sub-score and leaves the others at 1, or drives several to 0 to test ties.
  // On a tie the weak peak is named before jumps, and jumps before contamination. A reliable
  // verdict has no cause even when its score is below 1. The confidence limits follow from the
  // ramp: 0.7 + 0.7 * 0.13 = 0.791 for reliable and 0.7 + 0.4 * 0.13 = 0.752 for doubtful.
  const Case cases[] = {
      {"clean", constant(0.9), {}, 1.0, "reliable", std::nullopt},
      {"11 contaminated frames", constant(0.9), {.contaminated = bad_frames(11)}, 1.0 - 11 / 37.5, "reliable", std::nullopt},
      {"12 contaminated frames", constant(0.9), {.contaminated = bad_frames(12)}, 1.0 - 12 / 37.5, "doubtful", "contaminated"},
      {"22 contaminated frames", constant(0.9), {.contaminated = bad_frames(22)}, 1.0 - 22 / 37.5, "doubtful", "contaminated"},
      {"23 contaminated frames", constant(0.9), {.contaminated = bad_frames(23)}, 1.0 - 23 / 37.5, "unreliable", "contaminated"},
      {"one jump", constant(0.9), {.ibi = [](int f) -> std::optional<double> { return f >= 300 ? 750.0 : 1000.0; }}, 0.5, "doubtful", "hr_jumps"},
      {"two jumps", constant(0.9), {.ibi = jumps(1)}, 0.0, "unreliable", "hr_jumps"},
      {"no confidence", constant(kNaN), {}, 0.0, "unreliable", "weak_hr_peak"},
      {"weak peak", constant(0.75), {}, (0.75 - 0.7) / (0.83 - 0.7), "unreliable", "weak_hr_peak"},
      {"doubtful peak", constant(0.78), {}, (0.78 - 0.7) / (0.83 - 0.7), "doubtful", "weak_hr_peak"},
      {"reliable from about 0.791", constant(0.792), {}, (0.792 - 0.7) / (0.83 - 0.7), "reliable", std::nullopt},
      {"just below 0.791", constant(0.790), {}, (0.790 - 0.7) / (0.83 - 0.7), "doubtful", "weak_hr_peak"},
      {"just above 0.752", constant(0.753), {}, (0.753 - 0.7) / (0.83 - 0.7), "doubtful", "weak_hr_peak"},
      {"unreliable below about 0.752", constant(0.751), {}, (0.751 - 0.7) / (0.83 - 0.7), "unreliable", "weak_hr_peak"},
      {"three zero sub-scores", constant(kNaN), {.ibi = jumps(1), .contaminated = bad_frames(40)}, 0.0, "unreliable", "weak_hr_peak"},
      {"jumps tie contamination", constant(0.9), {.ibi = jumps(1), .contaminated = bad_frames(40)}, 0.0, "unreliable", "hr_jumps"},
      {"a held jump is two", constant(0.9), {.ibi = jumps(3)}, 0.0, "unreliable", "hr_jumps"},
  };
  for (const Case& c : cases) {
    ScriptedRsa m = built_monitor();
    m.confidence = c.confidence;
    const auto samples = feed(m, 750, c.feed);
    ASSERT_EQ(samples.size(), 1u) << c.name;
    EXPECT_NEAR(samples[0].score, c.score, 1e-12) << c.name;
    EXPECT_EQ(samples[0].state, c.state) << c.name;
    EXPECT_EQ(samples[0].cause, c.cause) << c.name;
    EXPECT_EQ(m.state(), c.state) << c.name;
    EXPECT_EQ(m.cause(), c.cause) << c.name;
  }
}

TEST(RSAQualityMonitor, ThresholdsAreInclusiveAtReliable) {
  struct Case {
    double conf;
    const char* state;
  };
  for (const Case& c : {Case{0.7, "reliable"}, Case{0.4, "doubtful"}, Case{0.3999, "unreliable"}}) {
    // A confidence ramp from 0 to 1 makes the score equal to the confidence, so the thresholds can
    // be hit exactly. The 30-frame window is full at frame 29 and is evaluated at the tick on
    // frame 30.
    ScriptedRsa m(15.0, 30, {0.0, 1.0}, 15.0, {2, 0}, {0.05, 0}, 0.7, 0.4);
    m.confidence = [&](int) { return c.conf; };
    const auto samples = feed(m, 30);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].score, c.conf);
    EXPECT_EQ(samples[0].state, c.state) << c.conf;
  }
}

TEST(RSAQualityMonitor, TenthPercentileOfTheTickConfidences) {
  ScriptedRsa m = built_monitor();
  // Tick j carries 0.50 + 0.01 j; the window at frame 750 holds ticks 1 .. 50.
  m.confidence = [](int call) { return 0.50 + 0.01 * call; };
  const auto samples = feed(m, 750);
  ASSERT_EQ(samples.size(), 1u);
  // The 50 values run from 0.51 to 1.00. The tenth percentile has rank 0.1 * 49 = 4.9, so it lies
  // nine tenths of the way from the fifth value, 0.55, to the sixth, 0.56.
  EXPECT_NEAR(samples[0].conf_p10, 0.55 + 0.9 * 0.01, 1e-12);
}

TEST(RSAQualityMonitor, HeartRateJumpsBetweenTicks) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> ibi_per_tick;  // ticks at 0, 1, 2, ... s
    long long steps;
  };
  // A change of exactly 15 bpm/s is not a jump. An unusable interval leaves the last valid rate in
  // place, but the elapsed time still runs from the previous tick: 60 to 80 bpm across a gap
  // counts as 20 bpm in 1 s, not in 2 s, and so is a jump.
  const Case cases[] = {
      {"60 to 80 bpm in 1 s", {1000.0, 750.0}, 1},
      {"60 to 75 bpm in 1 s", {1000.0, 800.0}, 0},
      {"75 to 60 bpm in 1 s", {800.0, 1000.0}, 0},
      {"no heart rate keeps the older one, dt from the last tick", {1000.0, kNaN, 750.0}, 1},
      {"zero interval", {1000.0, 0.0, 750.0}, 1},
      {"negative interval", {1000.0, -5.0, 1000.0}, 0},
      {"absent interval", {1000.0, std::nullopt, 800.0}, 0},
      {"infinite interval", {1000.0, kInf, 750.0}, 1},
  };
  for (const Case& c : cases) {
    // The window is as long as the whole scripted run, so it fills on the last frame before the
    // closing tick. That tick drops only frame 0, and the jumps, recorded at frame 15 or later,
    // are still counted.
    ScriptedRsa m(15.0, 15 * static_cast<long long>(c.ibi_per_tick.size()), {0.7, 0.83}, 15.0,
                  {2, 0}, {0.05, 0}, 0.7, 0.4);
    const int last_tick = 15 * static_cast<int>(c.ibi_per_tick.size() - 1);
    Feed f;
    f.ibi = [&](int frame) { return c.ibi_per_tick[static_cast<std::size_t>(frame / 15)]; };
    // One more tick with a steady rate triggers the evaluation over the whole run.
    const auto samples = feed(m, last_tick + 14, f);
    EXPECT_TRUE(samples.empty()) << c.name;
    // Repeats the last interval so that the closing tick adds no jump of its own.
    const auto last = m.update(kPulseWindow, c.ibi_per_tick.back(), false, false, last_tick / 15.0 + 1.0);
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->step_count, c.steps) << c.name;
  }
}

TEST(RSAQualityMonitor, RecordsLeaveTheWindow) {
  ScriptedRsa m = built_monitor();
  Feed f;
  // The rate changes at frame 15, which is a tick, so the jump belongs to that frame and is gone
  // once the window starts at frame 16.
  f.ibi = [](int frame) -> std::optional<double> { return frame >= 15 ? 750.0 : 1000.0; };
  f.contaminated = [](int frame) { return frame == 10; };
  const auto samples = feed(m, 765, f);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].step_count, 1);  // window of frames 1 .. 750
  EXPECT_EQ(samples[0].contam_frac, 1.0 / 750.0);
  EXPECT_EQ(samples[1].step_count, 0);  // frames 16 .. 765
  EXPECT_EQ(samples[1].contam_frac, 0.0);
}

TEST(RSAQualityMonitor, SummaryOfARun) {
  ScriptedRsa m = built_monitor();
  Feed f;
  // 80 bpm only on the tick at 60 s: a jump up there and a jump down at 61 s.
  f.ibi = [](int frame) -> std::optional<double> { return frame / 15 == 60 ? 750.0 : 1000.0; };
  const auto samples = feed(m, 65 * 15, f);
  // Evaluations run from 50 s to 65 s. The first ten score 1, the one at 60 s sees one jump and
  // scores 0.5, and the last five see both jumps and score 0.
  ASSERT_EQ(samples.size(), 16u);
  EXPECT_EQ(samples[10].state, "doubtful");
  EXPECT_EQ(samples[11].state, "unreliable");
  const sq::RSAQualitySummary s = m.summary();
  EXPECT_EQ(s.evaluated_sec, 16.0);
  EXPECT_EQ(s.mean_score, 0.656);  // 10.5 / 16 = 0.65625, a tie rounded to even
  EXPECT_EQ(s.reliable_frac, 0.625);
  // 1/16 = 0.0625 and 5/16 = 0.3125 are exact ties and go to the even digit, so the three rounded
  // fractions add up to 0.999 rather than 1.
  EXPECT_EQ(s.doubtful_frac, 0.062);
  EXPECT_EQ(s.unreliable_frac, 0.312);
  EXPECT_EQ(s.final_state, "unreliable");
}

// A failing confidence reaches the caller with nothing of the call recorded, so the next call
// tries again; the failure shows once on the console, and a monitor whose every call fails
// stays in warm-up.
TEST(RSAQualityMonitor, ConfidenceFailureIsShownOnceAndNothingIsRecorded) {
  ScriptedRsa m = built_monitor();
  std::vector<std::string> lines;
  m.set_failure_sink([&](const std::string& line) { lines.push_back(line); });
  m.fail = true;
  int failures = 0;
  for (int frame = 0; frame < 810; ++frame) {
    try {
      m.update(kPulseWindow, 1000.0, false, false, frame / 15.0);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no spectrum");
      ++failures;
    }
  }
  EXPECT_EQ(failures, 810);  // every call stays the first call, a tick
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "RSAQualityMonitor.update() - HR-peak confidence failed: no spectrum "
                       "(shown once; the verdict is held)"}));
  EXPECT_EQ(m.state(), "warmup");
  EXPECT_EQ(m.summary().evaluated_sec, 0.0);

  m.fail = false;
  // Frame 810 is at 54 s and is the first one recorded. The 750 frames up to 1559 fill the window
  // without a tick at the end, and frame 1560, at 104 s, brings the first verdict.
  EXPECT_EQ(feed(m, 810 + 749, {}, 810).size(), 0u);  // the window starts empty
  EXPECT_EQ(feed(m, 810 + 750, {}, 810 + 750).size(), 1u);
}

TEST(RSAQualityMonitor, NonFiniteFrameTimeIsNeverATick) {
  ScriptedRsa m = built_monitor();
  // A bad time on the very first call must not use up the initial tick: the next call with a
  // finite time still gets it.
  EXPECT_FALSE(m.update(kPulseWindow, 1000.0, false, false, kNaN));
  EXPECT_EQ(m.calls, 0);
  EXPECT_FALSE(m.update(kPulseWindow, 1000.0, false, false, 0.0));
  EXPECT_EQ(m.calls, 1);
  for (double bad : {kNaN, kInf, -kInf}) m.update(kPulseWindow, 1000.0, false, false, bad);
  EXPECT_EQ(m.calls, 1);
  EXPECT_FALSE(m.update(kPulseWindow, 1000.0, false, false, 1.0));
  EXPECT_EQ(m.calls, 2);
  // The frames with ignored times still count in the window: 6 so far, so frames 16 .. 759
  // fill it and the tick at frame 765 evaluates.
  const auto samples = feed(m, 765, {}, 16);
  ASSERT_EQ(samples.size(), 1u);
  // Two ticks came from the calls above, and frames 30, 45, ..., 765 add 50 more.
  EXPECT_EQ(m.calls, 52);
}

}  // namespace
