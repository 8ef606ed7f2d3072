// The kernels chained as the measures and quality monitors chain them, against the same
// chains computed with scipy / numpy / statsmodels: rounding differences must not grow along
// a chain enough to move a spectral peak or a detected beat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/burg.h"
#include "dsp/butter.h"
#include "dsp/convolve.h"
#include "dsp/filter.h"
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
using dsp_test::vec;

constexpr double kFs = 15.0;

// Searches from the given bin on but returns the index counted from the start of psd, so results
// with different starting bins remain comparable. Among equal maxima the first one wins.
std::size_t peak_index(const std::vector<double>& psd, std::size_t from) {
  return static_cast<std::size_t>(std::max_element(psd.begin() + static_cast<std::ptrdiff_t>(from), psd.end()) -
                                  psd.begin());
}

TEST(Chains, MatchScipyComposition) {
  const std::vector<double> sg = dsp::savgol_coeffs(151, 3);
  // The taps and the trend kernel above are both 151 long, so each "valid" convolution below
  // shortens its input by 150 samples, 75 on either side.
  const std::vector<double> bp_rsa = dsp::firwin(151, {0.12, 1.02}, false, kFs);
  for (const Json& c : dsp_test::golden_cases("chains")) {
    const std::string kind = c.at("kind").get<std::string>();
    SCOPED_TRACE(kind);
    if (kind == "ibi") {
      const std::vector<double> window = vec(c.at("window"));
      std::vector<double> diff(window.size() - 1);
      for (std::size_t i = 0; i + 1 < window.size(); ++i) diff[i] = window[i + 1] - window[i];
      const dsp::TransferFunction f = dsp::butter_ba(5, {0.6, 1.8}, dsp::BandType::bandpass, kFs);
      // The causal filter starts from a zero state, so the beginning of y holds its transient. The
      // Blackman taper below then pulls both ends towards zero.
      std::vector<double> y = dsp::lfilter(f.b, f.a, diff);
      const std::vector<double> w = dsp::blackman(y.size());
      for (std::size_t i = 0; i < y.size(); ++i) y[i] *= w[i];
      // 10-pole transfer function: see the filter tests for why 1e-8.
      expect_close_scaled(y, vec(c.at("tapered")), 1e-8, "tapered");
      // The search starts at bin 1, which leaves out the bin at zero frequency.
      EXPECT_EQ(peak_index(dsp::burg_psd(y, 2, 8192, kFs).psd, 1), c.at("peak").get<std::size_t>());
    } else if (kind == "rsa") {
      const std::vector<double> window = vec(c.at("window"));
      const std::vector<double> lfc = dsp::convolve(sg, window, dsp::ConvMode::valid);
      ASSERT_EQ(lfc.size(), 600u);
      std::vector<double> hfc(lfc.size());
      // Output i of the valid convolution is centred on input i + 75. Without that offset the
      // trend would be subtracted from the wrong samples.
      for (std::size_t i = 0; i < lfc.size(); ++i) hfc[i] = window[75 + i] - lfc[i];
      const std::vector<double> band = dsp::convolve(bp_rsa, hfc, dsp::ConvMode::valid);
      ASSERT_EQ(band.size(), 450u);
      // Another 75 samples are dropped at each end, so 450 become 300.
      const std::vector<double> rsa_sig(band.begin() + 75, band.end() - 75);
      // The trend removes a level of about 850 from values that vary by tens: compare on
      // the scale of the window.
      expect_close(rsa_sig, vec(c.at("rsa_sig")), 0.0, 1e-12 * dsp_test::max_abs(window), "rsa_sig");
      EXPECT_NEAR(std::log(dsp::variance(rsa_sig)), c.at("rsa_mag").get<double>(), 1e-9);
      EXPECT_EQ(peak_index(dsp::burg_psd(rsa_sig, 2, 8192, kFs).psd, 0), c.at("peak").get<std::size_t>());
    } else {
      const std::vector<double> x = vec(c.at("x"));
      const dsp::Sos sos = dsp::butter_sos(3, {0.7, 3.5}, dsp::BandType::bandpass, kFs);
      const std::vector<double> bp = dsp::sosfiltfilt(sos, x);
      expect_close_scaled(bp, vec(c.at("bp")), 1e-11, "bp");
      dsp::PeakOptions o;
      o.distance = 5;
      // The prominence limit follows the spread of the filtered signal, so it scales with the
      // amplitude. It has to be set after the filtering, since it is computed from bp.
      o.prominence_min = 0.4 * dsp::stddev(bp);
      EXPECT_EQ(dsp::find_peaks(bp, o).peaks, c.at("peaks").get<std::vector<std::size_t>>());
      dsp::PeriodogramOptions po;
      po.fs = kFs;
      po.window = dsp::SpectralWindow::hann;
      // The spectrum is taken from the unfiltered x, whereas the peaks above and the
      // autocorrelation below use the band-passed signal.
      expect_close_scaled(dsp::periodogram(dsp::detrend(x, dsp::Detrend::linear), po).power, vec(c.at("power")),
                          1e-12, "power");
      const std::vector<double> y = dsp::detrend(bp, dsp::Detrend::linear);
      std::vector<double> ac = dsp::correlate(y, y);
      // The full correlation of n samples has 2n - 1 values with lag 0 at index n - 1. Removing
      // the first n - 1 leaves lag 0 in front, followed by the positive lags.
      ac.erase(ac.begin(), ac.begin() + static_cast<std::ptrdiff_t>(y.size() - 1));
      // Copied before the loop, because the first division turns the front element into 1 and the
      // remaining values would then be divided by 1.
      const double zero_lag = ac.front();
      for (double& v : ac) v /= zero_lag;
      // After the division no value can exceed 1 in size apart from rounding, so an absolute
      // tolerance suits all lags.
      expect_close(ac, vec(c.at("autocorr")), 0.0, 1e-11, "autocorr");
    }
  }
}

}  // namespace
