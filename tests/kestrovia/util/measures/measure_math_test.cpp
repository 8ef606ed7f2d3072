/*
 * Pins the vector helpers to the Python and numpy behaviour that the measures are compared
 * against. Small literal cases cover slicing, NaN handling and grids, while the sums are compared
 * exactly with values loaded through testing::reference().
 */
#include "dsp/stats.h"
#include "kestrovia/util/measures/measure_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "reference.h"

namespace kestrovia::measure_math {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using V = std::vector<double>;

TEST(MeasureMath, PythonSlices) {
  const V x = {0, 1, 2, 3, 4};
  struct Case {
    long long start, stop;
    V expected;
  };
  const Case cases[] = {
      {1, 4, {1, 2, 3}}, {0, 5, {0, 1, 2, 3, 4}}, {-2, 5, {3, 4}}, {-50, 55, {0, 1, 2, 3, 4}},
      {3, 2, {}},        {2, -1, {2, 3}},         {0, 0, {}},
  };
  // Negative bounds count from the end and are then clamped: on five elements -2 becomes 3, -50
  // becomes 0 and 55 becomes 5. A stop at or before the start gives an empty slice.
  for (const auto& c : cases) EXPECT_EQ(slice(x, c.start, c.stop), c.expected) << c.start << ":" << c.stop;
  EXPECT_EQ(subtract(V{3, 5}, V{1, 1}), (V{2, 4}));
  EXPECT_THROW(subtract(V{1, 2, 3}, V{1, 2}), std::length_error);
}

TEST(MeasureMath, NanPropagatesThroughMaxAndMatchesNothing) {
  EXPECT_EQ(max(V{1, 5, 3}), 5.0);
  // A plain running comparison would skip the NaN and answer 3, hiding a bad sample from the
  // caller.
  EXPECT_TRUE(std::isnan(max(V{1, kNaN, 3})));
  EXPECT_TRUE(std::isnan(max(V{})));
  EXPECT_EQ(first_equal(V{1, 5, 5}, 5.0), 1u);
  // The third argument is where the search starts, but the index returned still counts from the
  // front of the vector.
  EXPECT_EQ(first_equal(V{5, 1, 5}, 5.0, 1), 2u);
  EXPECT_FALSE(first_equal(V{kNaN, 1}, kNaN).has_value());
  EXPECT_EQ(diff(V{3, 1, 4}), (V{-2, 3}));
  EXPECT_TRUE(diff(V{1}).empty());
}

TEST(MeasureMath, LinspaceGridOfThePulseSpectrum) {
  // The step is (7.5 - 15/8192) / 4095 = 15/8192, so element i is (i + 1) * 15/8192; element 599
  // is 9000/8192 = 1.0986328125.
  const auto xf = linspace(15.0 / 8192, 7.5, 4096);
  EXPECT_EQ(xf.front(), 0.0018310546875);
  EXPECT_EQ(xf[599], 1.0986328125);
  EXPECT_EQ(xf.back(), 7.5);
  // A single point is the start value; a step over count - 1 intervals would divide by zero.
  EXPECT_EQ(linspace(2.0, 3.0, 1), (V{2.0}));
}

TEST(MeasureMath, SumsMatchNumpyBitForBit) {
  const auto& ref = testing::reference()["sums"];
  const V data = testing::doubles(ref["data"]);
  // Exact equality is intended: adding the same numbers in another order can change the last bits.
  EXPECT_EQ(dsp::mean(data), ref["mean"].get<double>());
  EXPECT_EQ(dsp::variance(data), ref["var"].get<double>());
  EXPECT_EQ(dsp::mean(std::span<const double>(data).subspan(4500)), ref["mean_tail"].get<double>());
  EXPECT_TRUE(std::isnan(dsp::mean(V{})));
  EXPECT_EQ(dsp::variance(V{2, 2, 2}), 0.0);
}

}  // namespace
}  // namespace kestrovia::measure_math
