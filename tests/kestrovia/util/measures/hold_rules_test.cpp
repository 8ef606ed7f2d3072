// Bounds checks and the dynamic baseline step: the rules that hold or move a value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kestrovia/util/measures/ibi.h"
#include "kestrovia/util/measures/rsa.h"
#include "scripted_random.h"

namespace kestrovia {
namespace {

using testing::kNearOne;
using testing::scripted;

// Rows of inputs and expected results are run through the two bounds checks and the baseline step,
// with scripted random draws so that randomised results have known limits. The bounds checks share
// one table runner; the baseline step uses no randomness and is compared exactly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct BoundsCase {
  double current;
  double last;
  double lo;  // the result lies in [lo, hi); lo == hi means exactly lo
  double hi;
};

// Runs each row at a draw of 0, 0.5 and kNearOne, covering both ends of the random spread. A row
// with lo == hi also shows that the draw has no influence on an accepted value.
void check_table(double (*bounds)(double, double, const RandomSource&), const std::vector<BoundsCase>& cases) {
  for (const auto& c : cases) {
    for (double u : {0.0, 0.5, kNearOne}) {
      const double got = bounds(c.current, c.last, scripted({u}));
      if (c.lo == c.hi) {
        EXPECT_EQ(got, c.lo) << "current " << c.current << " u " << u;
      } else {
        EXPECT_GE(got, c.lo) << "current " << c.current << " u " << u;
        EXPECT_LT(got, c.hi) << "current " << c.current << " u " << u;
      }
    }
  }
}

// Values in [500, 1300) pass unchanged. Anything else, NaN and infinities included, is replaced by
// the last value times a factor from 0.9 up to 1.1: 800 gives 720 to 880. From 1290 the result may
// reach 1419, beyond the accepted range.
TEST(CheckIbiBounds, AcceptsHalfOpenRangeAndHoldsTheRest) {
  check_table(check_ibi_bounds, {
                                    {500.0, 800.0, 500.0, 500.0},
                                    {1299.999, 800.0, 1299.999, 1299.999},
                                    {1300.0, 800.0, 720.0, 880.0},
                                    {499.999, 800.0, 720.0, 880.0},
                                    {kNaN, 800.0, 720.0, 880.0},
                                    {kInf, 800.0, 720.0, 880.0},
                                    {-kInf, 800.0, 720.0, 880.0},
                                    {2000.0, 1290.0, 1161.0, 1419.0},  // the held value is not re-tested
                                });
  EXPECT_EQ(check_ibi_bounds(1300.0, 800.0, scripted({0.0})), 720.0);
}

// Same rule with the range [4, 11): a last value of 7 gives 6.3 to 7.7.
TEST(CheckRsaBounds, AcceptsHalfOpenRangeAndHoldsTheRest) {
  check_table(check_rsa_bounds, {
                                    {4.0, 7.0, 4.0, 4.0},
                                    {10.999, 7.0, 10.999, 10.999},
                                    {11.0, 7.0, 6.3, 7.7},
                                    {3.999, 7.0, 6.3, 7.7},
                                    {kNaN, 7.0, 6.3, 7.7},
                                    {-kInf, 7.0, 6.3, 7.7},
                                    {-kInf, 10.5, 9.45, 11.55},
                                });
}

// The step has a fixed size; only its direction depends on the data. A window with fewer than two
// values, or a NaN mean, leaves the baseline as it is.
TEST(UpdateDynamicBaseline, StepsTowardsTheSecondHalfMean) {
  std::vector<double> big(900, 1.0);
  // The whole window averages 4.1, below the baseline of 7, but its second half averages 7.2, so
  // only a mean over the second half steps up.
  std::fill(big.begin() + 450, big.end(), 7.2);
  struct Case {
    double baseline;
    std::vector<double> window;
    double expected;
  };
  const Case cases[] = {
      {7.0, {}, 7.0},
      {7.0, {9.0}, 7.0},
      {7.0, {1.0, 9.0}, 7.0 + 1.667e-05},
      {7.0, {9.0, 1.0}, 7.0 - 1.667e-05},
      {7.0, {0.0, 7.0, 7.0}, 7.0},           // odd count: the larger half, mean equal
      {7.0, {100.0, 6.0, 8.0}, 7.0},         // mean of {6, 8} equals the baseline
      {7.0, big, 7.0 + 1.667e-05},
      {7.0, {1.0, kNaN}, 7.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_dynamic_baseline(c.baseline, c.window), c.expected) << c.window.size() << " values";
  }
  EXPECT_NEAR(update_dynamic_baseline(7.0, big), 7.00001667, 1e-12);
  EXPECT_TRUE(std::isnan(update_dynamic_baseline(kNaN, std::vector<double>{1.0, 2.0})));
}

}  // namespace
}  // namespace kestrovia
