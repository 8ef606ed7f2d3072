/*
 * Feeds plus_minus scripted draws so that each factor can be worked out by hand, then repeats the
 * range check with the process-wide generator. The scripted cases pin how a draw in [0, 1) maps to
 * a factor; the last test checks that real draws keep to that interval.
 */
#include "kestrovia/util/measures/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "scripted_random.h"

namespace kestrovia {
namespace {

using testing::kNearOne;
using testing::scripted;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PlusMinus, EachValueGetsItsOwnFactor) {
  const std::vector<double> vals = {10.0, 10.0, 10.0, -4.0, 0.0, kNaN};
  // At a spread of 0.1 a draw u becomes the factor 0.9 + 0.2 * u: 0.0 gives 0.9, 0.5 gives 1 and
  // 0.25 gives 0.95.
  const auto out = plus_minus(vals, 0.1, scripted({0.0, 0.5, kNearOne, 0.25, 0.7, 0.3}));
  ASSERT_EQ(out.size(), vals.size());
  EXPECT_DOUBLE_EQ(out[0], 9.0);
  EXPECT_DOUBLE_EQ(out[1], 10.0);
  EXPECT_LT(out[2], 11.0);
  EXPECT_GT(out[2], 10.99);
  EXPECT_DOUBLE_EQ(out[3], -4.0 * 0.95);
  EXPECT_EQ(out[4], 0.0);
  EXPECT_TRUE(std::isnan(out[5]));
  EXPECT_EQ(vals[0], 10.0) << "input unchanged";
  EXPECT_TRUE(plus_minus(std::vector<double>{}, 0.1, scripted({0.5})).empty());
}

TEST(PlusMinus, WiderSpreadOnlyWidensUpwards) {
  const std::vector<double> x = {2.0, 2.0};
  const auto out = plus_minus(x, 0.5, scripted({0.0, kNearOne}));
  // The lowest factor stays 0.9 at a spread of 0.5, while the highest draw gives 0.9 + 2 * 0.5 *
  // 0.999 = 1.899, hence 3.798 below.
  EXPECT_DOUBLE_EQ(out[0], 1.8);
  EXPECT_LT(out[1], 3.8);
  EXPECT_GT(out[1], 3.79);
}

TEST(PlusMinus, ProcessGeneratorStaysInRange) {
  const RandomSource& uniform = process_random();
  // The limits start reversed so that the first draw replaces both.
  double lo = 1.0, hi = 0.0, sum = 0.0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const double u = uniform();
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    sum += u;
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  // The mean of 20000 uniform draws has a standard error of about 0.002, so 0.02 leaves ten times
  // that.
  EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
  const auto jittered_values = plus_minus(std::vector<double>(1000, 100.0));
  for (double v : jittered_values) {
    EXPECT_GE(v, 90.0);
    EXPECT_LT(v, 110.0);
  }
}

}  // namespace
}  // namespace kestrovia
