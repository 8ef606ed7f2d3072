/*
 * Checks the band-pass design and its cache first, then get_rsa on numpy reference windows,
 * synthetic breathing and intervals measured from a simulated pulse. The windows hold 750
 * intervals at 15 per second, and the synthetic ones are built newest first. The savgol kernel
 * removes the slow trend, and its length has to agree with the window size passed to get_rsa. The
 * last tests cover input with nothing to measure, a NaN and sizes that do not agree.
 */
#include "kestrovia/util/measures/rsa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/savgol.h"
#include "kestrovia/util/measures/ibi.h"
#include "kestrovia/util/measures/measure_math.h"
#include "pulse_shape.h"
#include "reference.h"

namespace kestrovia {
namespace {

// About 0.00183 Hz; half of this is the tolerance on freq against the reference.
constexpr double kBinHz = 15.0 / 8192;

void expect_kernel(const std::vector<double>& got, const std::vector<double>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-15) << i;
}

TEST(BandpassCoeffs, MatchScipyFirwinAndAreShared) {
  const Kernel rsa = _bandpass_coeffs(151, 0.12, 1.02, 15);
  expect_kernel(*rsa, testing::doubles(testing::reference()["bandpass_rsa"]));
  expect_kernel(*_bandpass_coeffs(151, 0.04, 0.1, 15), testing::doubles(testing::reference()["bandpass_lf"]));
  // This compares the handles, not the coefficients, so an equal but newly computed kernel would
  // fail.
  EXPECT_EQ(_bandpass_coeffs(151, 0.12, 1.02, 15), rsa) << "a repeated design is the same shared kernel";
}

TEST(BandpassCoeffs, KeepsTheEightMostRecentlyUsedDesigns) {
  const Kernel first = _bandpass_coeffs(31, 0.1, 1.0, 15);
  const Kernel second = _bandpass_coeffs(33, 0.1, 1.0, 15);
  // Six designs, 35 to 45 taps, which with 31 and 33 make eight.
  for (int taps = 35; taps < 35 + 2 * 6; taps += 2) (void)_bandpass_coeffs(taps, 0.1, 1.0, 15);
  // This lookup also renews the 31-tap design; without it that one would be the oldest and the
  // ninth design would drop it instead.
  EXPECT_EQ(_bandpass_coeffs(31, 0.1, 1.0, 15), first) << "eight designs fit";
  // `second` is now the least recently used; a ninth distinct design drops it.
  (void)_bandpass_coeffs(99, 0.1, 1.0, 15);
  const Kernel again = _bandpass_coeffs(33, 0.1, 1.0, 15);
  // `second` still holds the dropped kernel, so the new one cannot reuse its address and the
  // handles must differ.
  EXPECT_NE(again, second);
  EXPECT_EQ(*again, *second) << "a fresh design is bit for bit the cached one";
  EXPECT_EQ(_bandpass_coeffs(31, 0.1, 1.0, 15), first);
}

TEST(GetRsa, MatchesTheNumpyReference) {
  const auto sg = testing::doubles(testing::reference()["sg151"]);
  for (const auto& c : testing::reference()["get_rsa"]) {
    const auto window = testing::doubles(c["window"]);
    const RsaResult r = get_rsa(window, 15, sg, 750);
    EXPECT_NEAR(r.rsa_mag, c["rsa_mag"].get<double>(), 1e-9);
    EXPECT_NEAR(r.freq, c["freq"].get<double>(), kBinHz / 2);
  }
}

// The generator is taken by reference so that successive windows carry different noise.
std::vector<double> breathing_window(double breath_hz, double phase, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0.0, 3.0);
  std::vector<double> window(750);
  for (std::size_t i = 0; i < window.size(); ++i) {
    // Index 0 is the latest time, 749 / 15 = 49.93 s, and index 749 is time 0.
    const double t = static_cast<double>(window.size() - 1 - i) / 15.0;  // newest first
    window[i] = 850 + 40 * std::sin(2 * std::numbers::pi * breath_hz * t + phase) + noise(rng);
  }
  return window;
}

TEST(GetRsa, FindsTheBreathingRateOfAModulatedIntervalSeries) {
  const auto sg = dsp::savgol_coeffs(151, 3);
  std::mt19937_64 rng(11);
  for (double breath_hz : {0.2, 0.3, 0.5}) {
    for (double phase : {0.0, 2.0, 4.0}) {
      const RsaResult r = get_rsa(breathing_window(breath_hz, phase, rng), 15, sg, 750);
      EXPECT_NEAR(r.freq, breath_hz, 0.01) << breath_hz;
      // A 40 ms sinusoid has a variance of 800 ms^2; the band-pass passes most of it.
      EXPECT_GT(r.rsa_mag, std::log(200.0));
      // rsa_mag is a natural logarithm: ln 800 = 6.68 lies between ln 200 = 5.30 and ln 1200 =
      // 7.09.
      EXPECT_LT(r.rsa_mag, std::log(1200.0));
    }
  }
}

// The interval series as the measure worker builds it: one bounded get_ibi interval a frame
// from the 75-sample window of a realistically shaped pulse (with a little noise) whose beat
// interval breathing swings by +-40 ms around 1000 ms. Returns the window once 750 are held
// plus `extra` frames later.
std::vector<double> measured_interval_window(double breath_hz, int extra) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> noise(0.0, 0.1 * 0.01 * pulse_video::kPulseFundamental);
  const double two_pi = 2 * std::numbers::pi;
  const double depth = 0.04;  // of the 1 Hz beat rate: +-40 ms of the interval
  std::vector<double> pulse, intervals;
  double ibi = 1000.0;
  // `extra` is counted down only once 750 intervals are held, because || skips its right side
  // before that. The loop therefore runs 74 + 750 + extra frames.
  for (int frame = 0; intervals.size() < 750 || extra-- > 0; ++frame) {
    const double t = frame / 15.0;
    // The derivative of this phase is 1 + 0.04 * sin(2 * pi * breath_hz * t), so the beat rate
    // swings between 0.96 and 1.04 Hz, or roughly 1042 to 962 ms a beat.
    const double phase = t - depth / (two_pi * breath_hz) * std::cos(two_pi * breath_hz * t);
    pulse.insert(pulse.begin(), 1.0 + 0.01 * pulse_video::pulse_waveform(phase) + noise(rng));
    if (pulse.size() > 75) pulse.pop_back();
    if (pulse.size() < 75) continue;
    // The previous bounded interval goes into the check, so each frame depends on the one before;
    // 1000 ms starts the chain.
    ibi = check_ibi_bounds(get_ibi(pulse, 15.0).ibi, ibi);
    intervals.insert(intervals.begin(), ibi);
    if (intervals.size() > 750) intervals.pop_back();
  }
  return intervals;
}

// An order-2 peak read these series about 0.07 Hz high at 0.15 Hz and 0.04 Hz high at 0.3 Hz.
TEST(GetRsa, FindsTheBreathingRateOfMeasuredIntervals) {
  const auto sg = dsp::savgol_coeffs(151, 3);
  for (double breath_hz : {0.15, 0.2, 0.3}) {
    // The extra frames end the window at other points of the breath: 37 frames are 2.47 s, about
    // half a breath at 0.2 Hz.
    for (int extra : {0, 37, 111}) {
      const RsaResult r = get_rsa(measured_interval_window(breath_hz, extra), 15, sg, 750);
      // The tolerance is tighter than both errors quoted above, so an order-2 peak would fail
      // here.
      EXPECT_NEAR(r.freq, breath_hz, 0.03) << breath_hz << " Hz, " << extra << " frames after the window filled";
    }
  }
}

TEST(GetRsa, CubicTrendLeavesNothingToMeasure) {
  const auto sg = dsp::savgol_coeffs(151, 3);
  std::vector<double> window(750);
  for (std::size_t i = 0; i < window.size(); ++i) {
    const double t = static_cast<double>(i) / 15.0;
    window[i] = 800 + 2 * t - 0.05 * t * t + 0.0004 * t * t * t;
  }
  const RsaResult r = get_rsa(window, 15, sg, 750);
  // A third-order savgol kernel reproduces a cubic, so subtracting the trend leaves rounding
  // error; -10 corresponds to a variance of about 4.5e-5.
  EXPECT_LT(r.rsa_mag, -10.0);
  // The rejected reading gives way to the previous 7.0 times a jitter factor, and a draw of 0.5
  // makes that factor 1.
  EXPECT_EQ(check_rsa_bounds(r.rsa_mag, 7.0, [] { return 0.5; }), 7.0);
}

TEST(GetRsa, NanIntervalGivesNanMeasuresThatTheBoundsHold) {
  const auto sg = dsp::savgol_coeffs(151, 3);
  std::mt19937_64 rng(3);
  auto window = breathing_window(0.25, 1.0, rng);
  // One NaN in the middle is enough: it passes through the filter sums into both results.
  window[375] = std::nan("");
  const RsaResult r = get_rsa(window, 15, sg, 750);
  EXPECT_TRUE(std::isnan(r.rsa_mag));
  EXPECT_TRUE(std::isnan(r.freq));
  EXPECT_EQ(check_rsa_bounds(r.rsa_mag, 7.0, [] { return 0.0; }), 7.0 * 0.9);
}

TEST(GetRsa, MisplacedStretchIsALengthError) {
  const auto sg = dsp::savgol_coeffs(151, 3);
  std::mt19937_64 rng(5);
  const auto window = breathing_window(0.25, 0.0, rng);
  EXPECT_THROW(get_rsa(window, 15, sg), std::length_error) << "default winsize 500 gives a negative trim";
  EXPECT_THROW(get_rsa(window, 15, sg, 600), std::length_error) << "trim 0";
  EXPECT_THROW(get_rsa(window, 15, dsp::savgol_coeffs(101, 3), 750), std::length_error) << "kernel of 101";
  EXPECT_NO_THROW(get_rsa(window, 15, sg, 751)) << "751 truncates to the same trim";
}

}  // namespace
}  // namespace kestrovia
