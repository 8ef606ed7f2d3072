/*
 * Compares the low-pass filter and the two measures get_lf and get_vas with numpy reference
 * values, then checks which savgol kernel lengths get_lf accepts. The tolerances differ because
 * the recursive filter magnifies rounding, which also reaches get_vas.
 */
#include "kestrovia/util/measures/spare_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "dsp/savgol.h"
#include "dsp/stats.h"
#include "kestrovia/util/measures/measure_math.h"
#include "reference.h"

namespace kestrovia {
namespace {

TEST(SpareMeasures, MatchTheNumpyReference) {
  const auto& ref = testing::reference()["spare"];
  const auto window = testing::doubles(ref["window"]);
  const auto low = butter_filter_low(window, 0.11, 15);
  const auto expected = testing::doubles(ref["butter_filter_low"]);
  ASSERT_EQ(low.size(), expected.size());
  // The fifth-order low-pass at a fiftieth of Nyquist has poles close to 1: its transfer
  // function turns last-bit coefficient differences into errors of a few parts in 1e9.
  for (std::size_t i = 0; i < low.size(); ++i) EXPECT_NEAR(low[i], expected[i], 1e-6) << i;
  EXPECT_NEAR(get_lf(window, 15, testing::doubles(ref["sg25"]), 700), ref["get_lf"].get<double>(), 1e-9);
  EXPECT_NEAR(get_vas(window, 15), ref["get_vas"].get<double>(), 1e-7);
  // get_vas is the logarithm of 1e18 times the variance of the low-passed window, so subtracting
  // ln(variance) leaves ln(1e18), about 41.45.
  EXPECT_NEAR(get_vas(window, 15) - std::log(dsp::variance(low)), std::log(1e18), 1e-9);
}

TEST(SpareMeasures, LowFrequencyKernelMustFitTheStretch) {
  std::vector<double> window(700);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = 800 + 20 * std::sin(0.03 * static_cast<double>(i));
  // The kernel length that fits depends on the sampling rate as well as the window: for 700
  // samples it is 25 taps at a rate of 15 but 251 at a rate of 10.
  EXPECT_NO_THROW(get_lf(window, 15, dsp::savgol_coeffs(25, 3), 700));
  EXPECT_THROW(get_lf(window, 15, dsp::savgol_coeffs(27, 3), 700), std::length_error);
  EXPECT_NO_THROW(get_lf(window, 10, dsp::savgol_coeffs(251, 3), 700));
  EXPECT_THROW(get_lf(window, 10, dsp::savgol_coeffs(25, 3), 700), std::length_error);
}

}  // namespace
}  // namespace kestrovia
