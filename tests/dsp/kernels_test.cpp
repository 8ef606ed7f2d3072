/*
 * Checks the single dsp kernels, namely windows, FIR design, convolution, Savitzky-Golay
 * coefficients, peak search, spectra and basic statistics, against stored scipy and numpy results.
 * Each fixture test walks the cases of one JSON file, turns names and optional entries into option
 * values with the small helpers, and compares on a scale that fits the rounding of that kernel.
 * Tests without a fixture check mathematical properties, such as unit gain at the band centre, or
 * the handling of empty, NaN and out-of-range input. The padded power spectrum is checked against
 * periodogram, so its result is only as good as the fixture test of that function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "dsp/convolve.h"
#include "dsp/fir.h"
#include "dsp/peaks.h"
#include "dsp/savgol.h"
#include "dsp/spectral.h"
#include "dsp/stats.h"
#include "dsp/windows.h"
#include "golden.h"

namespace {

using dsp_test::expect_close;
using dsp_test::expect_close_scaled;
using dsp_test::Json;
using dsp_test::num;
using dsp_test::vec;

// A missing key and a null entry both give nullopt, so the kernel's own default applies in either
// case.
std::optional<double> opt(const Json& c, const char* key) {
  if (!c.contains(key) || c.at(key).is_null()) return std::nullopt;
  return c.at(key).get<double>();
}

std::vector<std::size_t> indices(const Json& j) { return j.get<std::vector<std::size_t>>(); }

TEST(Windows, MatchScipy) {
  for (const Json& c : dsp_test::golden_cases("windows")) {
    const std::string name = c.at("name").get<std::string>();
    const auto m = c.at("m").get<std::size_t>();
    const bool sym = c.at("sym").get<bool>();
    // Any name other than "blackman" and "hann" is taken as Hamming.
    const std::vector<double> w = name == "blackman" ? dsp::blackman(m, sym)
                                  : name == "hann"   ? dsp::hann(m, sym)
                                                     : dsp::hamming(m, sym);
    // Window values near 0 are differences of terms near 0.5: compare on the window's scale.
    expect_close(w, vec(c.at("w")), 0.0, 1e-15, name + " " + std::to_string(m) + (sym ? " sym" : " periodic"));
  }
}

TEST(Firwin, MatchesScipy) {
  for (const Json& c : dsp_test::golden_cases("firwin")) {
    const std::vector<double> h = dsp::firwin(c.at("numtaps").get<std::size_t>(), vec(c.at("cutoff")),
                                              c.at("pass_zero").get<bool>(), opt(c, "fs"));
    // The taps are compared on the scale of the largest one, since taps close to zero have few
    // correct digits relative to themselves.
    expect_close_scaled(h, vec(c.at("h")), 1e-12, c.dump().substr(0, 60));
  }
}

TEST(Firwin, BandPassHasUnitGainAtBandCentre) {
  const std::vector<double> h = dsp::firwin(151, {0.12, 1.02}, false, 15.0);
  // 0.57 is the middle of the band from 0.12 to 1.02, converted to radians per sample at a rate of
  // 15.
  const double w = 2.0 * std::numbers::pi * 0.57 / 15.0;
  double re = 0.0, im = 0.0;
  for (std::size_t n = 0; n < h.size(); ++n) {
    // The loop evaluates the Fourier sum of the taps at this one frequency. Its magnitude is the
    // gain, which the design scales to 1 at the band centre.
    re += h[n] * std::cos(w * static_cast<double>(n));
    im -= h[n] * std::sin(w * static_cast<double>(n));
  }
  EXPECT_NEAR(std::hypot(re, im), 1.0, 1e-12);
  // Mirrored taps give the filter a linear phase, a constant delay of 75 samples for 151 taps.
  for (std::size_t n = 0; n < h.size(); ++n) EXPECT_NEAR(h[n], h[h.size() - 1 - n], 1e-17);
}

TEST(Firwin, RejectsWhatScipyRejects) {
  // Cut-offs must lie strictly between 0 and half the rate and must increase: 7.5 is exactly half
  // of 15, the next call starts at 0, and the third has its edges swapped.
  EXPECT_THROW(dsp::firwin(151, {0.12, 7.5}, false, 15.0), std::invalid_argument);
  EXPECT_THROW(dsp::firwin(151, {0.0, 1.0}, false, 15.0), std::invalid_argument);
  EXPECT_THROW(dsp::firwin(151, {1.02, 0.12}, false, 15.0), std::invalid_argument);
  EXPECT_THROW(dsp::firwin(30, {0.3}, false), std::invalid_argument);  // high-pass needs odd taps
  EXPECT_THROW(dsp::firwin(0, {0.3}), std::invalid_argument);
  EXPECT_THROW(dsp::firwin(11, {}), std::invalid_argument);
  // Symmetric taps of even number always have zero gain at Nyquist. That rules out a high-pass, as
  // refused above, but does no harm to a low-pass.
  EXPECT_NO_THROW(dsp::firwin(30, {0.3}, true));
}

TEST(Convolve, MatchesScipyModes) {
  const std::pair<const char*, dsp::ConvMode> modes[] = {
      {"full", dsp::ConvMode::full}, {"same", dsp::ConvMode::same}, {"valid", dsp::ConvMode::valid}};
  for (const Json& c : dsp_test::golden_cases("convolve")) {
    const std::vector<double> a = vec(c.at("a"));
    const std::vector<double> v = vec(c.at("v"));
    for (const auto& [name, mode] : modes) {
      const std::string key = name;
      // A case may leave out a mode. If the convolve entry is present, the correlate entry must be
      // too, since at() throws on a missing key.
      if (!c.contains("convolve_" + key)) continue;
      const std::string what = std::to_string(a.size()) + "x" + std::to_string(v.size()) + " " + key;
      expect_close_scaled(dsp::convolve(a, v, mode), vec(c.at("convolve_" + key)), 1e-13, "convolve " + what);
      expect_close_scaled(dsp::correlate(a, v, mode), vec(c.at("correlate_" + key)), 1e-13, "correlate " + what);
    }
  }
  const std::vector<double> empty, one{1.0};
  // Empty input is refused on either side, not answered with an empty result.
  EXPECT_THROW(dsp::convolve(empty, one), std::invalid_argument);
  EXPECT_THROW(dsp::correlate(one, empty), std::invalid_argument);
}

// Kernels of 151 points and more have a badly conditioned polynomial basis; the fit here is
// an orthogonal factorisation of scaled positions, scipy's an SVD of unscaled ones.
TEST(Savgol, MatchesScipyCoefficients) {
  for (const Json& c : dsp_test::golden_cases("savgol")) {
    // The two uses differ in the order of the coefficients: dot is for a direct dot product with
    // the samples, conv is reversed to suit a convolution.
    const dsp::SavgolUse use = c.at("use").get<std::string>() == "dot" ? dsp::SavgolUse::dot : dsp::SavgolUse::conv;
    const std::vector<double> coeffs =
        dsp::savgol_coeffs(c.at("window_length").get<std::size_t>(), c.at("polyorder").get<int>(),
                           c.at("deriv").get<int>(), c.at("delta").get<double>(), opt(c, "pos"), use);
    // The JSON object prints its keys in sorted order, so the long "coeffs" array comes first and
    // the parameters that identify the case are at the end of the text.
    expect_close_scaled(coeffs, vec(c.at("coeffs")), 1e-10, c.dump().substr(c.dump().size() - 60));
  }
}

TEST(Savgol, CubicKernelReproducesCubicsAndRejectsBadInput) {
  const std::vector<double> k = dsp::savgol_coeffs(151, 3);
  std::vector<double> x(300);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 10.0;
    // A cubic fit reproduces a cubic exactly, so smoothing this series must return the series
    // itself up to rounding.
    x[i] = 2.0 - 0.5 * t + 0.03 * t * t - 0.001 * t * t * t;
  }
  const std::vector<double> trend = dsp::convolve(x, k, dsp::ConvMode::valid);
  ASSERT_EQ(trend.size(), 150u);
  // 300 samples and 151 taps leave 300 - 151 + 1 = 150 values, and value i belongs to the window
  // centre i + 75.
  for (std::size_t i = 0; i < trend.size(); ++i) EXPECT_NEAR(trend[i], x[i + 75], 1e-9);

  // The order must be at least 0 and below the window length, so 5 in a window of 5 fails. The
  // position must lie within the window, here 0 to 4, so 5.0 and -0.5 fail.
  EXPECT_THROW(dsp::savgol_coeffs(5, 5), std::invalid_argument);
  EXPECT_THROW(dsp::savgol_coeffs(5, -1), std::invalid_argument);
  EXPECT_THROW(dsp::savgol_coeffs(5, 2, 0, 1.0, 5.0), std::invalid_argument);
  EXPECT_THROW(dsp::savgol_coeffs(5, 2, 0, 1.0, -0.5), std::invalid_argument);
}

TEST(FindPeaks, MatchesScipy) {
  for (const Json& c : dsp_test::golden_cases("peaks")) {
    const std::vector<double> x = vec(c.at("x"));
    const std::string what = c.dump().substr(0, 40);
    // Cases with a "kind" entry test peak_prominences alone, with peaks from the fixture and a
    // limited window length wlen. The others run the whole peak search.
    if (c.contains("kind")) {
      const std::vector<std::size_t> peaks = indices(c.at("peaks"));
      const dsp::Prominences p = dsp::peak_prominences(x, peaks, c.at("wlen").get<std::size_t>());
      expect_close(p.prominences, vec(c.at("prominences")), 1e-15, 0.0, what);
      EXPECT_EQ(p.left_bases, indices(c.at("left_bases")));
      EXPECT_EQ(p.right_bases, indices(c.at("right_bases")));
      continue;
    }
    dsp::PeakOptions o;
    // Limits that the case does not give stay empty, so that condition is not applied.
    o.height_min = opt(c, "height_min");
    o.height_max = opt(c, "height_max");
    o.distance = opt(c, "distance");
    o.prominence_min = opt(c, "prominence_min");
    o.prominence_max = opt(c, "prominence_max");
    const dsp::Peaks found = dsp::find_peaks(x, o);
    EXPECT_EQ(found.peaks, indices(c.at("peaks"))) << what;
    // Prominences are computed again from the peaks found, so they can be checked against the
    // fixture even if the case sets no prominence limit.
    const dsp::Prominences p = dsp::peak_prominences(x, found.peaks);
    expect_close(p.prominences, vec(c.at("prominences")), 1e-15, 0.0, what);
    EXPECT_EQ(p.left_bases, indices(c.at("left_bases"))) << what;
    EXPECT_EQ(p.right_bases, indices(c.at("right_bases"))) << what;
    // The fields filled by find_peaks are compared only when a prominence limit was requested.
    // They must then equal the separate computation exactly, without a tolerance.
    if (o.prominence_min || o.prominence_max) {
      EXPECT_EQ(found.prominences, p.prominences);
      EXPECT_EQ(found.left_bases, p.left_bases);
    }
  }
}

TEST(FindPeaks, RejectsBadArguments) {
  const std::vector<double> x{0, 1, 0};
  dsp::PeakOptions o;
  // The distance is counted in samples and values below 1 are refused.
  o.distance = 0.5;
  EXPECT_THROW(dsp::find_peaks(x, o), std::invalid_argument);
  // Three samples have the indices 0 to 2, so 3 is the first one out of range.
  const std::vector<std::size_t> outside{3};
  EXPECT_THROW(dsp::peak_prominences(x, outside), std::invalid_argument);
}

// Names that are not listed fall back to boxcar, that is, to no tapering.
dsp::SpectralWindow window_named(const std::string& name) {
  if (name == "hann") return dsp::SpectralWindow::hann;
  if (name == "hamming") return dsp::SpectralWindow::hamming;
  if (name == "blackman") return dsp::SpectralWindow::blackman;
  return dsp::SpectralWindow::boxcar;
}

// Names that are not listed leave the series as it is.
dsp::Detrend detrend_named(const std::string& name) {
  if (name == "linear") return dsp::Detrend::linear;
  if (name == "constant") return dsp::Detrend::constant;
  return dsp::Detrend::none;
}

// Detrended values are compared on the scale of the input (a straight line leaves only
// rounding), spectrum bins on the scale of the largest bin.
TEST(Spectral, DetrendAndPeriodogramMatchScipy) {
  for (const Json& c : dsp_test::golden_cases("spectral")) {
    const std::vector<double> x = vec(c.at("x"));
    if (c.at("kind") == "detrend") {
      // The tolerance comes from the input and not from the expected values, which are close to
      // zero for a straight line and would make a relative limit impossible to meet.
      const double atol = 1e-13 * dsp_test::max_abs(x);
      expect_close(dsp::detrend(x, dsp::Detrend::linear), vec(c.at("linear")), 0.0, atol, "linear");
      expect_close(dsp::detrend(x, dsp::Detrend::constant), vec(c.at("constant")), 0.0, atol, "constant");
      continue;
    }
    dsp::PeriodogramOptions o;
    o.fs = c.at("fs").get<double>();
    o.window = window_named(c.at("window").get<std::string>());
    // A null entry leaves nfft at its default.
    if (!c.at("nfft").is_null()) o.nfft = c.at("nfft").get<std::size_t>();
    o.detrend = detrend_named(c.at("detrend").get<std::string>());
    o.scaling = c.at("scaling") == "density" ? dsp::Scaling::density : dsp::Scaling::spectrum;
    o.onesided = c.at("onesided").get<bool>();
    const dsp::PowerSpectrum p = dsp::periodogram(x, o);
    const std::string what = c.dump().substr(c.dump().size() - 90);
    expect_close(p.frequencies, vec(c.at("f")), 1e-15, 0.0, what + " f");
    expect_close_scaled(p.power, vec(c.at("p")), 1e-12, what + " p");
  }
  // An empty series gives an empty spectrum, whereas a rate of zero is refused with an exception.
  EXPECT_TRUE(dsp::periodogram(std::vector<double>{}).power.empty());
  dsp::PeriodogramOptions bad;
  bad.fs = 0.0;
  EXPECT_THROW(dsp::periodogram(std::vector<double>{1.0, 2.0}, bad), std::invalid_argument);
}

// The FFT form agrees with the direct transform of the scipy-checked periodogram (two-sided,
// no window, detrending or doubling: |DFT|^2 / n^2), for odd and even lengths, a series as
// long as the transform, and the smallest sizes.
TEST(Spectral, PaddedPowerSpectrumIsTheZeroPaddedDft) {
  struct Case {
    std::size_t n;
    std::size_t nfft;
  };
  const Case cases[] = {{74, 8192}, {75, 256}, {1, 2}, {2, 2}, {3, 4}, {64, 64}, {37, 512}};
  for (const Case& c : cases) {
    std::vector<double> x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) x[i] = std::sin(0.7 * i) + 0.3 * std::cos(2.9 * i + 1.0) + 0.1 * i;
    dsp::PeriodogramOptions o;
    o.nfft = c.nfft;
    o.detrend = dsp::Detrend::none;
    o.scaling = dsp::Scaling::spectrum;
    o.onesided = false;
    const auto direct = dsp::periodogram(x, o).power;
    std::vector<double> expected(c.nfft / 2 + 1);
    // The spectrum scaling has divided by n squared, with n the series length and not nfft.
    // Multiplying by it gives back the plain squared magnitude; for n = 3 the factor is 9.
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = direct[k] * static_cast<double>(c.n * c.n);
    expect_close_scaled(dsp::padded_power_spectrum(x, c.nfft), expected, 1e-12,
                        std::to_string(c.n) + " in " + std::to_string(c.nfft));
  }
  // The result has nfft / 2 + 1 bins even for an empty series, so nfft 8 gives five zeros.
  EXPECT_EQ(dsp::padded_power_spectrum(std::vector<double>{}, 8), std::vector<double>(5, 0.0));
  const std::vector<double> nan_series{1.0, std::nan(""), 2.0};
  // Every bin sums over all samples, so a single NaN reaches each of them.
  for (double p : dsp::padded_power_spectrum(nan_series, 8)) EXPECT_TRUE(std::isnan(p));
  const std::vector<double> three{1.0, 2.0, 3.0};
  EXPECT_THROW(dsp::padded_power_spectrum(three, 6), std::invalid_argument) << "not a power of two";
  EXPECT_THROW(dsp::padded_power_spectrum(three, 2), std::invalid_argument) << "shorter than the series";
  // A transform of length 1 is refused; the smallest size accepted in the table above is 2.
  EXPECT_THROW(dsp::padded_power_spectrum(three, 1), std::invalid_argument);
}

TEST(Stats, InterpolationAndOrderStatisticsMatchNumpy) {
  for (const Json& c : dsp_test::golden_cases("stats")) {
    const std::vector<double> x = vec(c.at("x"));
    if (c.at("kind") == "interp") {
      // Without "left" and "right" entries the values outside the range of xp come from the
      // defaults of interp.
      const std::vector<double> y = dsp::interp(x, vec(c.at("xp")), vec(c.at("fp")), opt(c, "left"), opt(c, "right"));
      expect_close(y, vec(c.at("y")), 1e-14, 1e-15, "interp");
      continue;
    }
    EXPECT_DOUBLE_EQ(dsp::median(x), num(c.at("median")));
    const std::vector<double> qs = vec(c.at("q"));
    const std::vector<double> expected = vec(c.at("percentile"));
    for (std::size_t i = 0; i < qs.size(); ++i) {
      EXPECT_NEAR(dsp::percentile(x, qs[i]), expected[i], 1e-15 * std::abs(expected[i])) << "q=" << qs[i];
    }
    // The small absolute part keeps the check usable when the mean is close to zero, where a
    // purely relative tolerance would shrink to nothing.
    EXPECT_NEAR(dsp::mean(x), num(c.at("mean")), 1e-14 * std::abs(num(c.at("mean"))) + 1e-16);
    EXPECT_NEAR(dsp::variance(x), num(c.at("var")), 1e-13 * num(c.at("var")));
    EXPECT_NEAR(dsp::stddev(x), num(c.at("std")), 1e-13 * num(c.at("std")));
  }
}

TEST(Stats, EmptyAndNaNInputs) {
  const std::vector<double> empty, with_nan{1.0, std::nan(""), 3.0};
  // Median and mean of an empty series are NaN and not an error, and a NaN among the samples makes
  // median and percentile NaN too.
  EXPECT_TRUE(std::isnan(dsp::median(empty)));
  EXPECT_TRUE(std::isnan(dsp::median(with_nan)));
  EXPECT_TRUE(std::isnan(dsp::percentile(with_nan, 10.0)));
  EXPECT_TRUE(std::isnan(dsp::mean(empty)));
  // The range check on q applies even if the data contain NaN: 101 throws, although a valid q
  // would have returned NaN for this series.
  EXPECT_THROW(dsp::percentile(with_nan, 101.0), std::invalid_argument);
  // The interpolation table must not be empty, and xp and fp must have the same length; the next
  // call passes three positions with one value.
  EXPECT_THROW(dsp::interp(with_nan, empty, empty), std::invalid_argument);
  EXPECT_THROW(dsp::interp(with_nan, with_nan, std::vector<double>{1.0}), std::invalid_argument);
}

}  // namespace
