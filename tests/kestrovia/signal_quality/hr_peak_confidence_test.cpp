// Heart-rate peak confidence against scipy/statsmodels references, and its degenerate windows.
#include "kestrovia/signal_quality/hr_peak_confidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sq = kestrovia::signal_quality;

namespace {

// Compares hr_peak_confidence with stored reference values and checks the windows for which it
// must give NaN. The reference windows come from a JSON fixture with their expected confidence,
// while the degenerate ones are built in the test. The last test calls ibi_butter_filter directly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

nlohmann::json reference_cases() {
  std::ifstream in(KESTROVIA_SOURCE_DIR "/tests/fixtures/signal_quality/reference.json");
  return nlohmann::json::parse(in).at("hr_peak_confidence");
}

TEST(HrPeakConfidence, MatchesTheReference) {
  const nlohmann::json cases = reference_cases();
  // Without this an emptied fixture would pass, as the loop would check nothing.
  ASSERT_GE(cases.size(), 8u);
  for (const auto& c : cases) {
    const std::vector<double> window = c.at("window");
    const double expected = c.at("confidence");
    const double actual = sq::hr_peak_confidence(window, c.at("fs"));
    EXPECT_NEAR(actual, expected, 1e-9) << c.at("name");
    EXPECT_GE(actual, 0.0);
    EXPECT_LE(actual, 1.0);
  }
}

TEST(HrPeakConfidence, SampleOrderMatters) {
  const nlohmann::json cases = reference_cases();
  std::vector<double> window;
  for (const auto& c : cases) {
    if (c.at("name") == "pulse with harmonic, newest first") window = c.at("window").get<std::vector<double>>();
  }
  // If the named case were gone, both results would be NaN, and NaN differs from itself, so the
  // comparison below would pass without testing anything.
  ASSERT_FALSE(window.empty());
  const std::vector<double> reversed(window.rbegin(), window.rend());
  EXPECT_NE(sq::hr_peak_confidence(window, 15.0), sq::hr_peak_confidence(reversed, 15.0));
}

TEST(HrPeakConfidence, DegenerateWindowsGiveNaN) {
  const std::vector<double> eight = {0.0, 1.0, 0.5, -0.3, 0.9, 0.2, -0.6, 0.4};
  std::vector<double> ramp(75), constant(75, 2.5), with_nan(75), with_inf(75);
  for (std::size_t i = 0; i < 75; ++i) {
    ramp[i] = 0.25 * static_cast<double>(i) - 3.0;
    // A 1.2 Hz sine at 15 samples a second, 6 cycles in 75 samples; one replaced sample must be
    // enough to give NaN.
    with_nan[i] = with_inf[i] = std::sin(2.0 * std::numbers::pi * 1.2 * static_cast<double>(i) / 15.0);
  }
  with_nan[40] = kNaN;
  with_inf[3] = -kInf;
  struct Case {
    const char* name;
    std::vector<double> window;
  };
  const Case cases[] = {
      {"seven samples", {eight.begin(), eight.begin() + 7}},
      {"empty", {}},
      {"constant", constant},
      {"straight ramp", ramp},
      {"a NaN sample", with_nan},
      {"an infinite sample", with_inf},
  };
  for (const Case& c : cases) EXPECT_TRUE(std::isnan(sq::hr_peak_confidence(c.window, 15.0))) << c.name;
  // Eight samples are enough and the first seven of them are not.
  EXPECT_TRUE(std::isfinite(sq::hr_peak_confidence(eight, 15.0)));
}

TEST(HrPeakConfidence, BandEdgesOutsideTheNyquistRangeFail) {
  const std::vector<double> window(75, 0.0);
  // At 3 samples a second the Nyquist limit is 1.5 Hz, too low for the band; at 15 it is 7.5 Hz.
  EXPECT_THROW(sq::ibi_butter_filter(window, 3.0), std::invalid_argument);
  EXPECT_EQ(sq::ibi_butter_filter(window, 15.0).size(), window.size());
}

}  // namespace
