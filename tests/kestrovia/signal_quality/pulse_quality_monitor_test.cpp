// The pulse monitor's buffering, cadence, warm-up, hysteresis, summary and builder, with the
// window evaluation replaced by scripted scores.
#include "kestrovia/signal_quality/pulse_quality_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace sq = kestrovia::signal_quality;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the scripted scores in turn (the last one repeats) and records what it was asked.
class ScriptedMonitor : public sq::PulseQualityMonitor {
 public:
  using PulseQualityMonitor::PulseQualityMonitor;

  std::vector<double> scores{0.8};
  sq::Cause scripted_cause;
  bool fail = false;
  mutable std::vector<double> eval_times;
  mutable std::vector<std::vector<double>> windows;

  sq::WindowEvaluation _evaluate(double now) const override {
    if (fail) throw std::runtime_error("scripted failure");
    eval_times.push_back(now);
    windows.push_back(_resample_window(now));
    const std::size_t i = std::min(eval_times.size() - 1, scores.size() - 1);
    return {scores[i], scripted_cause, {{"templ_corr", 0.9}}};
  }
};

// A small monitor for verdict cases: 2 s window at 16 Hz, history of 3, warm-up 5 s.
ScriptedMonitor small_monitor(std::vector<double> scores) {
  ScriptedMonitor monitor(16.0, 2.0, 0.45, 3.0, 0.1, 1.0, 0.0);
  monitor.scores = std::move(scores);
  return monitor;
}

// Feeds frames every 1/16 s from t = 0 until the monitor has run n evaluations; returns the
// state after each.
std::vector<std::string> states_over(ScriptedMonitor& monitor, std::size_t n) {
  std::vector<std::string> states;
  for (int i = 0; states.size() < n; ++i) {
    if (auto sample = monitor.update(0.0, false, kNaN, i / 16.0)) states.push_back(sample->state);
  }
  return states;
}

std::string invalid_argument_message(const auto& build) {
  try {
    build();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(PulseQualityRamp, MapsOntoUnitInterval) {
  struct Case {
    double value, low, high, expected;
  };
  const Case cases[] = {
      {2.0, -1.0, 5.0, 0.5}, {-3.0, -1.0, 5.0, 0.0}, {9.0, -1.0, 5.0, 1.0},
      {0.235, 0.35, 0.12, 0.5}, {0.5, 0.35, 0.12, 0.0}, {0.1, 0.35, 0.12, 1.0},
      {kNaN, 0.35, 0.12, 0.0}, {kInf, -1.0, 5.0, 0.0}, {-kInf, 0.35, 0.12, 0.0},
      {kNaN, 1.0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sq::_ramp(c.value, c.low, c.high), c.expected)
        << c.value << " on " << c.low << ".." << c.high;
  }
  EXPECT_THROW(sq::_ramp(0.5, 1.0, 1.0), std::domain_error);
}

TEST(PulseQualityRounding, RoundsLikePython) {
  const std::pair<std::pair<double, int>, double> cases[] = {
      {{0.0005, 3}, 0.001}, {{0.125, 2}, 0.12}, {{2.675, 2}, 2.67}, {{0.3125, 3}, 0.312},
      {{72.05, 1}, 72.0},   {{1.0 / 3.0, 3}, 0.333}, {{100.0, 1}, 100.0},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sq::round_to(input.first, input.second), expected) << input.first;
  }
  EXPECT_TRUE(std::isnan(sq::round_to(kNaN, 3)));
}

TEST(PulseQualityConfig, ProfilesGiveTheirThresholds) {
  struct Case {
    const char* profile;
    double enter, exit, good, sustain;
    std::size_t history;
    double warmup;
  };
  const Case cases[] = {
      {"lenient", 0.35, 0.44999999999999996, 0.6, 45, 45, 87},
      {"balanced", 0.45, 0.55, 0.7000000000000001, 30, 30, 72},
      {"strict", 0.55, 0.65, 0.8, 20, 20, 62},
  };
  for (const Case& c : cases) {
    Constants constants;
    constants.PULSE_QUALITY_PROFILE = c.profile;
    const sq::PulseQualityMonitor m = sq::monitor_from_constants(constants, 15);
    EXPECT_EQ(m.enter_thr(), c.enter) << c.profile;
    EXPECT_EQ(m.exit_thr(), c.exit) << c.profile;
    EXPECT_EQ(m.good_thr(), c.good) << c.profile;
    EXPECT_EQ(m.sustain_sec(), c.sustain) << c.profile;
    EXPECT_EQ(m.history_capacity(), c.history) << c.profile;
    EXPECT_EQ(m.warmup_sec(), c.warmup) << c.profile;
    EXPECT_EQ(m.grid_n(), 180u) << c.profile;
    EXPECT_EQ(m.fs(), 15.0);
    EXPECT_EQ(m.window_sec(), 12.0);
    EXPECT_EQ(m.recompute_sec(), 1.0);
  }
}

TEST(PulseQualityConfig, UnknownProfileFallsBack) {
  Constants constants;
  constants.PULSE_QUALITY_PROFILE = "stirct";
  EXPECT_EQ(sq::monitor_from_constants(constants, 15).enter_thr(), 0.45);

  constants.PULSE_QUALITY_PROFILES = {{"strict", {0.55, 20}}};
  sq::PulseQualityMonitor without_balanced = sq::monitor_from_constants(constants, 15);
  EXPECT_EQ(without_balanced.enter_thr(), 0.45);
  EXPECT_EQ(without_balanced.sustain_sec(), 30.0);

  constants.PULSE_QUALITY_PROFILES.clear();
  constants.PULSE_QUALITY_PROFILE = "strict";
  EXPECT_EQ(sq::monitor_from_constants(constants, 15).warmup_sec(), 72.0);
}

TEST(PulseQualityConfig, SettingsThatCanNeverEvaluateAreRefused) {
  struct Case {
    double fs, window_sec, recompute_sec;
    const char* message;
  };
  const Case cases[] = {
      {0.0, 12, 1.0, "PulseQualityMonitor: fs must be a positive number, got 0.0"},
      {-15.0, 12, 1.0, "PulseQualityMonitor: fs must be a positive number, got -15.0"},
      {kNaN, 12, 1.0, "PulseQualityMonitor: fs must be a positive number, got nan"},
      {kInf, 12, 1.0, "PulseQualityMonitor: fs must be a positive number, got inf"},
      {15.0, 0, 1.0, "PulseQualityMonitor: window_sec must be a positive number, got 0.0"},
      {15.0, 12, 0.0, "PulseQualityMonitor: recompute_sec must be a positive number, got 0.0"},
      {15.0, 12, -1.0, "PulseQualityMonitor: recompute_sec must be a positive number, got -1.0"},
      {15.0, 1.4, 1.0,
       "PulseQualityMonitor: a window of 1.4 s at 15.0 Hz gives 21 grid points; at least 22 are "
       "needed to filter it"},
      {1.4, 60, 1.0, "PulseQualityMonitor: fs 1.4 Hz is too low for the cardiac band from 0.7 Hz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_argument_message([&] {
                sq::PulseQualityMonitor(c.fs, c.window_sec, 0.45, 30, 0.1, c.recompute_sec);
              }),
              c.message);
  }
  // The builder passes the refusal on, so the measure worker can run without the monitor.
  Constants constants;
  constants.PULSE_QUALITY_WINDOW_SEC = 1;
  EXPECT_EQ(invalid_argument_message([&] { sq::monitor_from_constants(constants, 15); }),
            "PulseQualityMonitor: a window of 1.0 s at 15.0 Hz gives 15 grid points; at least 22 "
            "are needed to filter it");
  EXPECT_NO_THROW(sq::PulseQualityMonitor(15.0, 22.0 / 15.0));
  EXPECT_NO_THROW(sq::PulseQualityMonitor(1.5, 20));
}

TEST(PulseQualityMonitor, NewMonitorReportsWarmup) {
  const sq::PulseQualityMonitor m = sq::monitor_from_constants(Constants::get(), 15);
  EXPECT_EQ(m.state(), "warmup");
  EXPECT_EQ(m.cause(), sq::CAUSE_NONE);
  EXPECT_TRUE(std::isnan(m.score()));
  EXPECT_TRUE(m.metrics().empty());
  const sq::PulseQualitySummary s = m.summary();
  EXPECT_EQ(s.evaluated_sec, 0.0);
  EXPECT_TRUE(std::isnan(s.mean_score));
  EXPECT_EQ(s.good_frac, 0.0);
  EXPECT_EQ(s.marginal_frac, 0.0);
  EXPECT_EQ(s.insufficient_frac, 0.0);
  EXPECT_EQ(s.final_state, "warmup");
}

// The worked timeline: frames every 1/15 s from T; first evaluation at frame 181 (T + 12 s),
// then one a second; the first verdict when both the history is full and the warm-up is over.
TEST(PulseQualityMonitor, WorkedTimelineOfEachProfile) {
  struct Case {
    const char* profile;
    int first_verdict_eval;
    double first_verdict_offset;
  };
  const Case cases[] = {{"balanced", 61, 72.0}, {"lenient", 76, 87.0}, {"strict", 51, 62.0}};
  const double T = 100.0;
  for (const Case& c : cases) {
    Constants constants;
    constants.PULSE_QUALITY_PROFILE = c.profile;
    const sq::PulseQualityMonitor built = sq::monitor_from_constants(constants, 15);
    ScriptedMonitor m(15, built.window_sec(), built.enter_thr(), built.sustain_sec(), 0.1, 1.0, 30.0);
    int evals = 0;
    for (int frame = 1; evals < c.first_verdict_eval; ++frame) {
      const double t = T + (frame - 1) / 15.0;
      const auto sample = m.update(std::sin(t), false, kNaN, t);
      if (frame <= 180) {
        ASSERT_FALSE(sample) << c.profile << " frame " << frame;
        ASSERT_TRUE(std::isnan(m.score()));
        continue;
      }
      // The window plus one frame; rounding of the frame times can add one for a frame.
      ASSERT_LE(m.buffered_frames(), 182u);
      if (!sample) continue;
      ++evals;
      if (evals == 1) {
        EXPECT_EQ(frame, 181) << c.profile;
        EXPECT_EQ(m.score(), 0.8);
        EXPECT_EQ(m.metrics(), (sq::MetricMap{{"templ_corr", 0.9}}));
      }
      EXPECT_DOUBLE_EQ(t, T + 11.0 + evals) << c.profile << " evaluation " << evals;
      const bool verdict = evals == c.first_verdict_eval;
      EXPECT_EQ(sample->state, verdict ? "good" : "warmup") << c.profile << " evaluation " << evals;
      if (verdict) {
        EXPECT_DOUBLE_EQ(t - T, c.first_verdict_offset);
      }
    }
    EXPECT_EQ(m.buffered_frames(), 181u);
  }
}

TEST(PulseQualityMonitor, SummaryCountsWarmupOnlyInTheMean) {
  ScriptedMonitor m(15);
  m.scores = {0.8};
  int evals = 0;
  for (int frame = 0; evals < 100; ++frame) {
    if (m.update(1.0 * (frame % 7), false, kNaN, frame / 15.0)) ++evals;
  }
  const sq::PulseQualitySummary s = m.summary();
  EXPECT_EQ(s.evaluated_sec, 100.0);
  EXPECT_EQ(s.mean_score, 0.8);
  EXPECT_EQ(s.good_frac, 0.4);
  EXPECT_EQ(s.marginal_frac, 0.0);
  EXPECT_EQ(s.insufficient_frac, 0.0);
  EXPECT_EQ(s.final_state, "good");
}

// Hysteresis on the insufficient boundary only; good_thr in both directions. Small monitor:
// the first three evaluations are warm-up, the verdict is the median of the last three.
TEST(PulseQualityMonitor, VerdictHysteresis) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<std::string> states;
  };
  const std::string W = "warmup", G = "good", M = "marginal", I = "insufficient";
  const double good = 0.7000000000000001;
  const Case cases[] = {
      {"first verdict good", {0.8, 0.8, 0.8, 0.8}, {W, W, W, G}},
      {"first verdict insufficient", {0.2, 0.2, 0.2, 0.2}, {W, W, W, I}},
      {"good to marginal at enter_thr", {0.8, 0.8, 0.8, 0.8, 0.45, 0.45}, {W, W, W, G, G, M}},
      {"good to insufficient below enter_thr", {0.8, 0.8, 0.8, 0.8, 0.44, 0.44}, {W, W, W, G, G, I}},
      {"insufficient holds below exit_thr, leaves at it",
       {0, 0, 0, 0, 0.5, 0.5, 0.55, 0.55},
       {W, W, W, I, I, I, I, M}},
      {"marginal holds at 0.5", {0.6, 0.6, 0.6, 0.6, 0.5, 0.5}, {W, W, W, M, M, M}},
      {"0.7 is marginal", {0.7, 0.7, 0.7, 0.7}, {W, W, W, M}},
      {"good_thr is good", {good, good, good, good}, {W, W, W, G}},
      {"insufficient straight to good", {0, 0, 0, 0, 0.9, 0.9}, {W, W, W, I, I, G}},
      {"median, not the latest score", {0.8, 0.8, 0.8, 0.8, 0.0, 0.8}, {W, W, W, G, G, G}},
  };
  for (const Case& c : cases) {
    ScriptedMonitor m = small_monitor(c.scores);
    EXPECT_EQ(states_over(m, c.scores.size()), c.states) << c.name;
  }
}

TEST(PulseQualityMonitor, CauseIsTheLatestWindowsNotTheVerdicts) {
  ScriptedMonitor m = small_monitor({0.9});
  m.scripted_cause = std::string(sq::CAUSE_NOISE);
  EXPECT_EQ(states_over(m, 4).back(), "good");
  EXPECT_EQ(m.cause(), "noise");
}

TEST(PulseQualityMonitor, WarmupNeedsFullHistoryAndElapsedTime) {
  ScriptedMonitor m = small_monitor({0.9});
  // Evaluation 1 at t = 2; then a pause: evaluation 2 at t = 6 is past the 5 s warm-up but the
  // history holds 2 of 3 scores; evaluation 3 gives the first verdict.
  std::vector<std::string> states;
  for (int i = 0; i <= 32; ++i) {
    if (auto s = m.update(0.0, false, kNaN, i / 16.0)) states.push_back(s->state);
  }
  for (int i = 96; i <= 112; ++i) {
    if (auto s = m.update(0.0, false, kNaN, i / 16.0)) states.push_back(s->state);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"warmup", "warmup", "good"}));
  EXPECT_EQ(m.eval_times, (std::vector<double>{2.0, 6.0, 7.0}));
}

TEST(PulseQualityMonitor, ResampledGridBridgesAPauseLinearly) {
  ScriptedMonitor m = small_monitor({0.9});
  // The pulse value equals the frame time, so interpolation reproduces the grid times.
  for (int i = 0; i <= 32; ++i) m.update(i / 16.0, false, kNaN, i / 16.0);
  ASSERT_EQ(m.windows.size(), 1u);
  ASSERT_EQ(m.windows[0].size(), 32u);
  EXPECT_DOUBLE_EQ(m.windows[0].front(), 0.0625);
  EXPECT_DOUBLE_EQ(m.windows[0].back(), 2.0);
  // Frames stop at 2.0 s and resume at 3.5 s with a jump to 10: the grid bridges 2.0 .. 3.5.
  ASSERT_TRUE(m.update(10.0, false, kNaN, 3.5));
  const std::vector<double>& w = m.windows[1];
  EXPECT_DOUBLE_EQ(w.front(), 1.5625);  // before the pause: still the frame time
  EXPECT_DOUBLE_EQ(w[7], 2.0);  // the last frame before the pause
  EXPECT_DOUBLE_EQ(w[31], 10.0);
  EXPECT_DOUBLE_EQ(w[27], 2.0 + (10.0 - 2.0) * (3.25 - 2.0) / 1.5);
}

TEST(PulseQualityMonitor, IgnoredFrames) {
  ScriptedMonitor m(15);
  // Non-finite samples do not count, even with bad_face: the first evaluation still comes at
  // the 181st accepted sample of the implied 1/fs time base.
  int accepted = 0;
  std::optional<int> first_eval;
  for (int i = 0; !first_eval; ++i) {
    if (i % 5 == 0) {
      EXPECT_FALSE(m.update(kNaN, true));
      EXPECT_FALSE(m.update(std::nullopt, true));
      EXPECT_FALSE(m.update(kInf));
    }
    ++accepted;
    if (m.update(0.1 * i)) first_eval = accepted;
  }
  EXPECT_EQ(*first_eval, 181);
  EXPECT_EQ(m.eval_times.front(), 181.0 / 15.0);
}

TEST(PulseQualityMonitor, RepeatedOrEarlierTimesAreDropped) {
  ScriptedMonitor m = small_monitor({0.9});
  for (int i = 0; i < 32; ++i) m.update(0.0, false, kNaN, i / 16.0);
  EXPECT_FALSE(m.update(5.0, false, kNaN, 31 / 16.0));
  EXPECT_FALSE(m.update(5.0, false, kNaN, 1.0));
  EXPECT_EQ(m.buffered_frames(), 32u);
  ASSERT_TRUE(m.update(0.0, false, kNaN, 2.0));
  EXPECT_EQ(m.windows[0].back(), 0.0);
}

// A non-finite frame time is ignored like a non-finite sample: the buffer stays bounded and
// the cadence is unchanged.
TEST(PulseQualityMonitor, NonFiniteFrameTimesAreIgnored) {
  ScriptedMonitor m(15);
  int evals = 0;
  for (int frame = 0; frame < 15 * 40; ++frame) {
    for (double bad : {kNaN, kInf, -kInf}) EXPECT_FALSE(m.update(1.0, false, kNaN, bad));
    if (m.update(std::sin(frame * 0.5), false, kNaN, frame / 15.0)) ++evals;
    ASSERT_LE(m.buffered_frames(), 182u);
  }
  EXPECT_EQ(evals, 28);  // at 12, 13, ..., 39 s
  EXPECT_EQ(m.eval_times.front(), 12.0);
}

// An evaluation error reaches the caller, shows once on the console, and leaves the verdict
// as it was; the next attempt comes recompute_sec later.
TEST(PulseQualityMonitor, EvaluationFailureIsShownOnceAndHoldsTheVerdict) {
  ScriptedMonitor m = small_monitor({0.9});
  std::vector<std::string> lines;
  m.set_failure_sink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(states_over(m, 4).back(), "good");
  const sq::PulseQualitySummary before = m.summary();

  m.fail = true;
  int failures = 0;
  for (int i = 5 * 16 + 1; i <= 8 * 16; ++i) {
    try {
      m.update(0.0, false, kNaN, i / 16.0);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "scripted failure");
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "PulseQualityMonitor.update() - evaluation failed: scripted failure "
                       "(shown once; the verdict is held)"}));
  EXPECT_EQ(m.state(), "good");
  EXPECT_EQ(m.score(), 0.9);
  EXPECT_EQ(m.summary().evaluated_sec, before.evaluated_sec);

  m.fail = false;
  EXPECT_TRUE(m.update(0.0, false, kNaN, 9.0));
  EXPECT_EQ(m.summary().evaluated_sec, 5.0);
}

TEST(PulseQualityMonitor, SampleTextForm) {
  EXPECT_EQ(sq::to_string({0.6123, "good", sq::CAUSE_NONE, {}}),
            "QualitySample(score=0.612, state='good', cause=None)");
  EXPECT_EQ(sq::to_string({0.0, "insufficient", std::string(sq::CAUSE_FACE), {}}),
            "QualitySample(score=0.000, state='insufficient', cause='face')");
}

}  // namespace
