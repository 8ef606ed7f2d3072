// One evaluation of the pulse monitor on synthetic windows: the five metrics and the score
// against scipy's values, and the face, flat, non-finite and saturation rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrovia/signal_quality/pulse_quality_monitor.h"

namespace sq = kestrovia::signal_quality;

namespace {

// Feeds PulseQualityMonitor one window of samples at a time and compares its metrics, score and
// cause with stored reference values. The references are read once from a JSON fixture and shared
// by the tests. monitor_for builds a monitor whose window fits a case, and evaluate_window sends
// the samples through update until the last frame brings the first evaluation. Further tests call
// the metric methods directly or feed update themselves, to cover gaps, overflow and windows with
// too few beats.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct PulseCase {
  std::string name;
  double fs;
  std::vector<double> x;
  std::vector<double> bp;
  sq::MetricMap metrics;
  double score;
};

const std::vector<PulseCase>& reference() {
  // Loaded on the first call and kept until the program ends, so the references and pointers that
  // tests take to a case stay valid.
  static const std::vector<PulseCase> cases = [] {
    std::ifstream in(KESTROVIA_SOURCE_DIR "/tests/fixtures/signal_quality/reference.json");
    const nlohmann::json json = nlohmann::json::parse(in);
    std::vector<PulseCase> out;
    for (const auto& c : json.at("pulse_metrics")) {
      PulseCase pc{c.at("name"), c.at("fs"), c.at("x"), c.at("bp"), {}, c.at("score")};
      // Filled in the order of _RAMPS, since a later test compares these metrics with the
      // monitor's position by position.
      for (const sq::MetricRamp& ramp : sq::_RAMPS) {
        const auto& v = c.at("metrics").at(ramp.key);
        // JSON has no NaN, so the fixture has null where a metric is undefined.
        pc.metrics.emplace_back(ramp.key, v.is_null() ? kNaN : v.get<double>());
      }
      out.push_back(std::move(pc));
    }
    return out;
  }();
  return cases;
}

const PulseCase& reference_case(const std::string& name) {
  for (const PulseCase& c : reference()) {
    if (c.name == name) return c;
  }
  // A misspelt name fails the test instead of comparing with an empty case.
  throw std::runtime_error("no reference case " + name);
}

void expect_close(double actual, double expected, const std::string& what) {
  // NaN needs its own branch, as EXPECT_NEAR fails when both values are NaN.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what;
  } else {
    // The tolerance is absolute up to 1 and relative above: 1e-9 for an expected 0.5, 4e-8 for 40.
    EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
  }
}

// A monitor whose window is exactly the case's samples.
sq::PulseQualityMonitor monitor_for(const PulseCase& c) {
  return sq::PulseQualityMonitor(c.fs, static_cast<double>(c.x.size()) / c.fs);
}

// Per frame k = 0 .. n, where frame 0 lies at the window start (outside the window).
struct FrameFlags {
  // The defaults describe a good face with no known red level, so a test sets just the flag it is
  // about.
  std::function<bool(std::size_t)> bad_face = [](std::size_t) { return false; };
  std::function<double(std::size_t)> skin_red = [](std::size_t) { return kNaN; };
};

// Feeds the samples on the monitor's own grid times (one extra frame at the window start), so
// that the resampled window is x itself; returns the first evaluation.
sq::QualitySample evaluate_window(sq::PulseQualityMonitor& m, const std::vector<double>& x,
                                  const FrameFlags& flags = {}) {
  const double now = 100.0 + m.window_sec();
  // Frame 0 falls on t = 100 and frame k on 100 + k * spacing, so with grid_n() samples the last
  // frame lands on now.
  const double spacing = m.window_sec() / static_cast<double>(m.grid_n());
  std::optional<sq::QualitySample> sample;
  for (std::size_t k = 0; k <= x.size(); ++k) {
    const double t = now - m.window_sec() + static_cast<double>(k) * spacing;
    // Frame 0 repeats x[0] and frame k carries x[k - 1], so n samples take n + 1 frames.
    const double value = x[k == 0 ? 0 : k - 1];
    sample = m.update(value, flags.bad_face(k), flags.skin_red(k), t);
    // An evaluation before the last frame would rest on a window that is not yet full.
    if (k < x.size()) {
      EXPECT_FALSE(sample) << "frame " << k;
    }
  }
  if (!sample) throw std::runtime_error("no evaluation");
  return *sample;
}

TEST(PulseQualityMetrics, MatchScipyOnSyntheticWindows) {
  for (const PulseCase& c : reference()) {
    sq::PulseQualityMonitor m = monitor_for(c);
    ASSERT_EQ(m.grid_n(), c.x.size()) << c.name;
    const std::vector<double> bp = m._bandpass(c.x);
    ASSERT_EQ(bp.size(), c.bp.size());
    for (std::size_t i = 0; i < bp.size(); ++i) expect_close(bp[i], c.bp[i], c.name + " bp");
    // Takes the reference's filtered signal, not the one computed above, so an error in the filter
    // does not show up again as an error in the beats.
    const auto [templ_corr, beat_cv] = m._beat_metrics(c.bp);
    expect_close(templ_corr, sq::metric(c.metrics, "templ_corr"), c.name + " templ_corr");
    expect_close(beat_cv, sq::metric(c.metrics, "beat_cv"), c.name + " beat_cv");
    expect_close(m._snr_db(c.x), sq::metric(c.metrics, "snr_db"), c.name + " snr_db");
    expect_close(m._autocorr_periodicity(c.bp), sq::metric(c.metrics, "autocorr"), c.name + " autocorr");
    expect_close(m._hf_ratio(c.x), sq::metric(c.metrics, "hf_ratio"), c.name + " hf_ratio");

    // The same metrics once more, this time through update with its buffering and resampling.
    const sq::QualitySample sample = evaluate_window(m, c.x);
    expect_close(sample.score, c.score, c.name + " score");
    ASSERT_EQ(sample.metrics.size(), 5u) << c.name;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(sample.metrics[i].first, c.metrics[i].first);
      expect_close(sample.metrics[i].second, c.metrics[i].second, c.name + " " + c.metrics[i].first);
    }
    // With a good face and no red level, the score alone decides between "noise" and no cause.
    const bool weak = c.score < m.enter_thr();
    EXPECT_EQ(sample.cause, weak ? sq::Cause("noise") : sq::CAUSE_NONE) << c.name;
    // One evaluation is not enough to leave the warm-up.
    EXPECT_EQ(sample.state, "warmup");
    EXPECT_EQ(m.metrics(), sample.metrics);
  }
}

TEST(PulseQualityMetrics, VerdictsOfCharacteristicWindows) {
  // These lines read stored values alone: they check that the fixture's cases are as good or as
  // bad as their names say.
  EXPECT_GE(reference_case("clean pulse").score, 0.9);
  EXPECT_LT(reference_case("white noise").score, 0.2);
  // At 7 Hz nothing lies above 3.5 Hz: no high-frequency power at all.
  EXPECT_EQ(sq::metric(reference_case("pulse at 7 Hz").metrics, "hf_ratio"), 0.0);
}

// The rule order: bad-face share, then a flat or non-finite window, then saturation.
TEST(PulseQualityMetrics, EarlyExitsAndSaturation) {
  const PulseCase& clean = reference_case("clean pulse");
  const PulseCase& noisy = reference_case("noisy pulse");
  const PulseCase& two_tones = reference_case("pulse beside a second tone");
  const std::vector<double> flat(clean.x.size(), 3.0);

  // Frames 1 .. count of the window, and the frame at the window start, which does not count.
  const auto first_bad = [](std::size_t count) {
    return [count](std::size_t k) { return k <= count; };
  };
  const auto red = [](double value) { return [value](std::size_t) { return value; }; };
  const double snr_sub = [](const PulseCase& c) {
    return sq::_ramp(sq::metric(c.metrics, "snr_db"), -1.0, 5.0);
  }(two_tones);
  // The cap case below proves something only if the sub-score is lower than the full score;
  // otherwise an unchanged score would pass too.
  ASSERT_LT(snr_sub, two_tones.score);

  struct Case {
    const char* name;
    // base sets the monitor's rate and window length, and x gives the samples fed to it, so the
    // flat window runs on the clean case's grid.
    const PulseCase* base;
    const std::vector<double>* x;
    FrameFlags flags;
    double score;
    sq::Cause cause;
    bool has_metrics;
  };
  // A window of 180 samples with 54 bad frames is at exactly 30% and still evaluated; 56 are 31.1%
  // and give "face" with score 0 and no metrics. A red level of 205 is saturated and 204.9 is not.
  // Saturation keeps the metrics and sets the cause, and it lowers the score just where the SNR
  // sub-score is smaller: the clean window keeps its score, the two-tone window drops to snr_sub.
  // Where two rules apply, the row expects the cause of the earlier one.
  const Case cases[] = {
      {"30% bad face is evaluated", &clean, &clean.x, {.bad_face = first_bad(54)}, clean.score, sq::CAUSE_NONE, true},
      {"31% bad face", &clean, &clean.x, {.bad_face = first_bad(56)}, 0.0, sq::Cause("face"), false},
      {"bad face before saturation", &clean, &clean.x, {first_bad(56), red(250.0)}, 0.0, sq::Cause("face"), false},
      {"flat", &clean, &flat, {}, 0.0, sq::Cause("noise"), false},
      {"flat and saturated", &clean, &flat, {.skin_red = red(250.0)}, 0.0, sq::Cause("noise"), false},
      {"bad face before flat", &clean, &flat, {.bad_face = first_bad(90)}, 0.0, sq::Cause("face"), false},
      {"saturated at 205", &clean, &clean.x, {.skin_red = red(205.0)}, clean.score, sq::Cause("saturated"), true},
      {"below saturation", &clean, &clean.x, {.skin_red = red(204.9)}, clean.score, sq::CAUSE_NONE, true},
      {"saturated weak window", &noisy, &noisy.x, {.skin_red = red(230.0)}, noisy.score, sq::Cause("saturated"), true},
      {"saturation caps at the snr sub-score", &two_tones, &two_tones.x, {.skin_red = red(220.0)}, snr_sub, sq::Cause("saturated"), true},
      {"NaN reds are left out", &clean, &clean.x,
       {.skin_red = [](std::size_t k) { return k % 2 ? 206.0 : kNaN; }}, clean.score, sq::Cause("saturated"), true},
      {"the red level at the window start does not count", &clean, &clean.x,
       {.skin_red = [](std::size_t k) { return k == 0 ? 1e6 : 200.0; }}, clean.score, sq::CAUSE_NONE, true},
      {"no red level is never saturated", &clean, &clean.x, {.skin_red = red(kNaN)}, clean.score, sq::CAUSE_NONE, true},
      {"an infinite red is no red level", &clean, &clean.x, {.skin_red = red(kInf)}, clean.score, sq::CAUSE_NONE, true},
  };
  for (const Case& c : cases) {
    // Each case needs its own monitor, as the buffered frames of the last case would otherwise
    // count.
    sq::PulseQualityMonitor m = monitor_for(*c.base);
    const sq::QualitySample sample = evaluate_window(m, *c.x, c.flags);
    expect_close(sample.score, c.score, c.name);
    EXPECT_EQ(sample.cause, c.cause) << c.name;
    EXPECT_EQ(sample.metrics.size(), c.has_metrics ? 5u : 0u) << c.name;
  }
}

// Pulse samples lost for a while (NaN) are skipped and the gap bridged by the resampling.
TEST(PulseQualityMetrics, NaNRunIsBridged) {
  const PulseCase& clean = reference_case("clean pulse");
  const std::vector<double>& with_gap = clean.x;
  sq::PulseQualityMonitor m = monitor_for(clean);
  const double now = 100.0 + m.window_sec();
  const double spacing = m.window_sec() / static_cast<double>(m.grid_n());
  std::optional<sq::QualitySample> sample;
  for (std::size_t k = 0; k <= with_gap.size(); ++k) {
    // Frames 60 to 89 are lost, 30 in a row.
    const bool lost = k >= 60 && k < 90;
    const double value = lost ? kNaN : with_gap[k == 0 ? 0 : k - 1];
    sample = m.update(value, false, kNaN, now - m.window_sec() + static_cast<double>(k) * spacing);
  }
  ASSERT_TRUE(sample);
  // Lost frames are not buffered: of n + 1 frames fed, 30 are missing. The frame at the window
  // start is still held, though it does not count in the window.
  EXPECT_EQ(m.buffered_frames(), with_gap.size() + 1 - 30);
  ASSERT_EQ(sample->metrics.size(), 5u);
  for (const auto& [key, value] : sample->metrics) EXPECT_TRUE(std::isfinite(value)) << key;
  EXPECT_EQ(sample->cause, sq::CAUSE_NONE);
}

// Interpolating between huge samples of opposite sign overflows: such a window is noise.
TEST(PulseQualityMetrics, NonFiniteResampledWindowIsNoise) {
  sq::PulseQualityMonitor m(15.0);
  std::optional<sq::QualitySample> sample;
  for (int k = 0; !sample; ++k) {
    // Neighbours differ by 3.4e308, beyond the largest double of about 1.8e308, so their
    // difference becomes infinite. The half-sample offset in the times keeps the samples off whole
    // multiples of 1/15 s.
    sample = m.update(k % 2 ? 1.7e308 : -1.7e308, false, kNaN, (k + 0.5) / 15.0);
  }
  EXPECT_EQ(sample->score, 0.0);
  EXPECT_EQ(sample->cause, sq::Cause("noise"));
  EXPECT_TRUE(sample->metrics.empty());
}

TEST(PulseQualityMetrics, BeatMetricsOnIdealBeats) {
  const sq::PulseQualityMonitor m(15.0);
  // Identical bumps every 15 samples: perfect template correlation, no interval spread.
  const auto beats = [](int count) {
    std::vector<double> bp(180, 0.0);
    for (int b = 0; b < count; ++b) {
      const int centre = 20 + 15 * b;
      // A bump spans 11 samples and the centres lie 15 apart, so bumps do not overlap. Six of them
      // have centres from 20 to 95 and fill indexes 15 to 100, well inside the 180 samples.
      for (int i = -5; i <= 5; ++i) bp[centre + i] = std::exp(-0.2 * i * i);
    }
    return bp;
  };
  const auto [corr, cv] = m._beat_metrics(beats(6));
  EXPECT_NEAR(corr, 1.0, 1e-12);
  EXPECT_NEAR(cv, 0.0, 1e-12);
  // Three beats are too few to judge: both values are NaN, not a poor score.
  const auto [few_corr, few_cv] = m._beat_metrics(beats(3));
  EXPECT_TRUE(std::isnan(few_corr));
  EXPECT_TRUE(std::isnan(few_cv));
  // A constant signal has no peaks, so it ends the same way as too few beats.
  const auto [flat_corr, flat_cv] = m._beat_metrics(std::vector<double>(180, 1.0));
  EXPECT_TRUE(std::isnan(flat_corr));
  EXPECT_TRUE(std::isnan(flat_cv));
}

}  // namespace
