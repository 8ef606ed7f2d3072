#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/burg.h"
#include "golden.h"

namespace {

using dsp_test::expect_close;
using dsp_test::Json;
using dsp_test::vec;

// Coefficients against statsmodels' burg (demean=False; its coefficients are the negated
// a of x[n] + a1 x[n-1] + ... = e[n]). statsmodels reports the residual variance as the mean
// squared final error instead of Burg's recursive error power, so rho is checked against the
// recursion computed in numpy, and the spectrum shape against rho / |A|^2.
TEST(Burg, MatchesStatsmodelsAndTheArFormula) {
  for (const Json& c : dsp_test::golden_cases("burg")) {
    const std::string label = c.at("label").get<std::string>();
    const std::vector<double> x = vec(c.at("x"));
    const auto order = c.at("order").get<std::size_t>();
    const dsp::BurgModel m = dsp::arburg(x, order);
    std::vector<double> negated_phi;
    for (double v : vec(c.at("sm_phi"))) negated_phi.push_back(-v);
    expect_close(m.a, negated_phi, 1e-10, 1e-14, label + " a");
    expect_close(m.a, vec(c.at("a")), 1e-10, 1e-14, label + " a (recursion)");
    expect_close(m.reflection, vec(c.at("reflection")), 1e-10, 1e-14, label + " k");
    EXPECT_NEAR(m.rho, c.at("rho").get<double>(), 1e-10 * m.rho) << label;

    const dsp::BurgSpectrum s = dsp::ar_spectrum(m, 8192, 15.0);
    ASSERT_EQ(s.psd.size(), 4097u);
    const auto peak = static_cast<std::size_t>(std::max_element(s.psd.begin(), s.psd.end()) - s.psd.begin());
    EXPECT_EQ(peak, c.at("shape_peak_index").get<std::size_t>()) << label;

    const dsp::BurgSpectrum coarse = dsp::ar_spectrum(m, 256, 15.0);
    std::vector<double> expected = vec(c.at("shape_256"));
    for (double& v : expected) v *= 2.0 * m.rho / 15.0;
    expect_close(coarse.psd, expected, 1e-10, 0.0, label + " spectrum");
  }
}

TEST(Burg, SpectrumGridAndDegenerateSeries) {
  const std::vector<double> x{0.3, -0.1, 0.7, 0.2, -0.4, 0.1, 0.5, -0.3};
  const dsp::BurgSpectrum s = dsp::burg_psd(x, 2, 8192, 15.0);
  ASSERT_EQ(s.frequencies.size(), 4097u);
  EXPECT_EQ(s.frequencies[0], 0.0);
  EXPECT_EQ(s.frequencies[600], 1.0986328125);
  EXPECT_EQ(s.frequencies[4096], 7.5);

  const std::vector<double> zeros(20, 0.0);
  for (double v : dsp::burg_psd(zeros, 2, 64, 15.0).psd) EXPECT_TRUE(std::isnan(v));
  std::vector<double> with_nan = x;
  with_nan[3] = std::nan("");
  for (double v : dsp::burg_psd(with_nan, 2, 64, 15.0).psd) EXPECT_TRUE(std::isnan(v));

  EXPECT_THROW(dsp::arburg(std::vector<double>{1.0, 2.0}, 2), std::invalid_argument);
  EXPECT_THROW(dsp::burg_psd(x, 2, 1, 15.0), std::invalid_argument);
  EXPECT_THROW(dsp::burg_psd(x, 2, 64, 0.0), std::invalid_argument);
}

}  // namespace
