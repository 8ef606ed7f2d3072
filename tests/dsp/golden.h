// Golden vectors written by tests/tools/gen_dsp_fixtures.py (scipy / statsmodels).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace dsp_test {

using Json = nlohmann::json;

// The "cases" array of tests/fixtures/dsp/<name>.json.
inline Json golden_cases(const std::string& name) {
  const std::string path = std::string(KESTROVIA_SOURCE_DIR) + "/tests/fixtures/dsp/" + name + ".json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return Json::parse(in).at("cases");
}

// A number of the fixture; null stands for NaN.
inline double num(const Json& v) {
  return v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>();
}

inline std::vector<double> vec(const Json& v) {
  std::vector<double> out;
  for (const Json& e : v) out.push_back(num(e));
  return out;
}

// Element by element: |a - e| <= rtol * |e| + atol, NaN only where NaN is expected.
inline void expect_close(std::span<const double> actual, std::span<const double> expected, double rtol,
                         double atol = 0.0, const std::string& what = "") {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << what << " [" << i << "] expected NaN, got " << actual[i];
      continue;
    }
    EXPECT_NEAR(actual[i], expected[i], rtol * std::abs(expected[i]) + atol) << what << " [" << i << "]";
  }
}

inline double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double e : v) {
    if (!std::isnan(e)) m = std::max(m, std::abs(e));
  }
  return m;
}

// Tolerance relative to the largest magnitude of the expected vector: for outputs where
// small elements are differences of large ones (filter outputs, low spectrum bins).
inline void expect_close_scaled(std::span<const double> actual, std::span<const double> expected,
                                double rtol, const std::string& what = "") {
  expect_close(actual, expected, 0.0, rtol * max_abs(expected), what);
}

}  // namespace dsp_test
