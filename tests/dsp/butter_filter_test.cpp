/*
 * Compares the Butterworth designs and the causal and zero-phase filters with stored scipy
 * results, then checks properties that need no fixture. Small converters turn each JSON case into
 * the arguments of the dsp calls, and the flat overloads lay sections and states out as one vector
 * so that the shared comparison helpers can take them. Designs are tested in both forms, transfer
 * function (b, a) and second-order sections, with looser tolerances where the (b, a) form loses
 * digits. Further tests cover steady state, power gain and the inputs that must be refused with
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <stdexcept>
#include <string>

#include "dsp/butter.h"
#include "dsp/filter.h"
#include "golden.h"

namespace {

using dsp::BandType;
using dsp_test::expect_close;
using dsp_test::expect_close_scaled;
using dsp_test::Json;
using dsp_test::vec;

// Any name other than the three tested ones ends up as bandstop, so a misspelt type in a fixture
// shows up as a coefficient mismatch, not as an error here.
BandType band_type(const std::string& name) {
  if (name == "lowpass") return BandType::lowpass;
  if (name == "highpass") return BandType::highpass;
  if (name == "bandpass") return BandType::bandpass;
  return BandType::bandstop;
}

// A null rate becomes nullopt, which means that the critical frequencies are fractions of the
// Nyquist frequency, between 0 and 1, instead of values in the unit of fs.
std::optional<double> fs_of(const Json& c) {
  if (c.at("fs").is_null()) return std::nullopt;
  return c.at("fs").get<double>();
}

// Each row holds the six coefficients of one section in scipy's order b0, b1, b2, a0, a1, a2, and
// the order of the rows is kept.
dsp::Sos sos_of(const Json& j) {
  dsp::Sos sos;
  for (const Json& row : j) {
    const std::vector<double> r = vec(row);
    sos.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
  }
  return sos;
}

std::vector<double> flat(const dsp::SosState& s) {
  std::vector<double> out;
  for (const auto& row : s) out.insert(out.end(), row.begin(), row.end());
  return out;
}

std::vector<double> flat(const dsp::Sos& s) {
  std::vector<double> out;
  for (const auto& row : s) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Transfer-function coefficients of band filters of order 10 come from expanding a
// polynomial of 10 roots: the sums cancel, so the tolerance is relative to the largest
// coefficient. Section coefficients come from two roots each and match closely.
TEST(Butter, MatchesScipyDesigns) {
  for (const Json& c : dsp_test::golden_cases("butter")) {
    // The start of the JSON text serves as the label, so a failure can be traced to its fixture
    // case.
    const std::string what = c.dump().substr(0, 80);
    const int order = c.at("order").get<int>();
    const std::vector<double> wn = vec(c.at("wn"));
    const BandType bt = band_type(c.at("btype").get<std::string>());
    const dsp::TransferFunction tf = dsp::butter_ba(order, wn, bt, fs_of(c));
    expect_close_scaled(tf.b, vec(c.at("b")), 1e-12, what + " b");
    expect_close_scaled(tf.a, vec(c.at("a")), 1e-12, what + " a");
    const dsp::Sos sos = dsp::butter_sos(order, wn, bt, fs_of(c));
    expect_close(flat(sos), flat(sos_of(c.at("sos"))), 1e-10, 1e-14, what + " sos");
  }
}

// One design that must be refused. An empty fs selects normalised frequencies, and message_part is
// a piece of the expected error text, so a refusal for the wrong reason fails as well.
struct BadDesign {
  int order;
  std::vector<double> wn;
  BandType btype;
  std::optional<double> fs;
  const char* message_part;
};

TEST(Butter, RejectsWhatScipyRejects) {
  // Limits are exclusive: at fs 15 the half rate is 7.5, so a cut-off of exactly 7.5 is refused
  // just like 8.0. NaN and 0.0 are expected to give the same "greater than 0" message.
  const BadDesign cases[] = {
      {5, {0.24, 0.08}, BandType::bandpass, std::nullopt, "Wn[0] must be less than Wn[1]"},
      {5, {0.08, 1.2}, BandType::bandpass, std::nullopt, "0 < Wn < 1"},
      {5, {0.0, 0.5}, BandType::bandpass, std::nullopt, "greater than 0"},
      {3, {0.7, 8.0}, BandType::bandpass, 15.0, "0 < Wn < fs/2 (fs=15 -> fs/2=7.5)"},
      {3, {7.5}, BandType::lowpass, 15.0, "fs/2"},
      {3, {0.3}, BandType::bandpass, std::nullopt, "start and stop frequencies"},
      {3, {0.2, 0.3}, BandType::lowpass, std::nullopt, "single critical frequency"},
      {-1, {0.3}, BandType::lowpass, std::nullopt, "nonnegative"},
      {2, {std::nan("")}, BandType::lowpass, std::nullopt, "greater than 0"},
      {2, {}, BandType::lowpass, std::nullopt, "critical frequency"},
  };
  for (const BadDesign& c : cases) {
    // Both output forms have to refuse the design with the same text.
    for (bool as_sos : {false, true}) {
      try {
        if (as_sos) {
          dsp::butter_sos(c.order, c.wn, c.btype, c.fs);
        } else {
          dsp::butter_ba(c.order, c.wn, c.btype, c.fs);
        }
        // Reached only when the design call returned without throwing.
        ADD_FAILURE() << "accepted: " << c.message_part;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      }
    }
  }
}

// Tolerance for a transfer-function case. A 10-pole band-pass in (b, a) form is badly
// conditioned: perturbing its coefficients by one ulp moves scipy's own filtfilt output by
// about 2e-10 of its range, and scipy's lfilter_zi (a LAPACK solve) carries a similar error,
// so those cases are held to 1e-8. Low-order filters are held to 1e-10.
double ba_tolerance(const Json& c) { return c.at("a").size() > 6 ? 1e-8 : 1e-10; }

// Causal and zero-phase filtering against scipy, including given initial states, NaN
// propagation, unnormalised coefficients and the minimum length for the default padding.
TEST(Filter, MatchesScipy) {
  for (const Json& c : dsp_test::golden_cases("filter")) {
    const std::string kind = c.at("kind").get<std::string>();
    SCOPED_TRACE(kind);
    // Section cases have no "a" entry, and at() would throw on the missing key. They use the fixed
    // tolerances written in their own branches, so the 0.0 is not used there.
    const double ba_tol = c.contains("a") ? ba_tolerance(c) : 0.0;
    if (kind == "lfilter") {
      expect_close_scaled(dsp::lfilter(vec(c.at("b")), vec(c.at("a")), vec(c.at("x"))), vec(c.at("y")), ba_tol);
    } else if (kind == "lfilter_zi_given") {
      // With an initial state passed in, lfilter returns the output together with the final state,
      // and both are compared, so that a signal can be filtered in consecutive blocks.
      const dsp::FilterResult r = dsp::lfilter(vec(c.at("b")), vec(c.at("a")), vec(c.at("x")), vec(c.at("zi")));
      expect_close_scaled(r.y, vec(c.at("y")), ba_tol, "y");
      expect_close_scaled(r.zf, vec(c.at("zf")), ba_tol, "zf");
    } else if (kind == "lfilter_zi") {
      expect_close_scaled(dsp::lfilter_zi(vec(c.at("b")), vec(c.at("a"))), vec(c.at("zi")), ba_tol);
    } else if (kind == "filtfilt") {
      std::optional<std::size_t> padlen;
      // Without a padlen entry the optional stays empty and filtfilt picks its default padding.
      if (c.contains("padlen")) padlen = c.at("padlen").get<std::size_t>();
      expect_close_scaled(dsp::filtfilt(vec(c.at("b")), vec(c.at("a")), vec(c.at("x")), padlen), vec(c.at("y")),
                          ba_tol);
    } else if (kind == "sosfilt") {
      expect_close_scaled(dsp::sosfilt(sos_of(c.at("sos")), vec(c.at("x"))), vec(c.at("y")), 1e-12);
    } else if (kind == "sosfilt_zi_given") {
      dsp::SosState zi;
      // Each section has a state of two values, given as one row of the fixture.
      for (const Json& row : c.at("zi")) zi.push_back({row[0].get<double>(), row[1].get<double>()});
      const dsp::SosFilterResult r = dsp::sosfilt(sos_of(c.at("sos")), vec(c.at("x")), zi);
      expect_close_scaled(r.y, vec(c.at("y")), 1e-12, "y");
      std::vector<double> zf;
      for (const Json& row : c.at("zf")) zf.insert(zf.end(), {row[0].get<double>(), row[1].get<double>()});
      expect_close_scaled(flat(r.zf), zf, 1e-12, "zf");
    } else if (kind == "sosfilt_zi") {
      std::vector<double> zi;
      for (const Json& row : c.at("zi")) zi.insert(zi.end(), {row[0].get<double>(), row[1].get<double>()});
      expect_close_scaled(flat(dsp::sosfilt_zi(sos_of(c.at("sos")))), zi, 1e-12);
    } else if (kind == "sosfiltfilt") {
      std::optional<std::size_t> padlen;
      if (c.contains("padlen")) padlen = c.at("padlen").get<std::size_t>();
      expect_close_scaled(dsp::sosfiltfilt(sos_of(c.at("sos")), vec(c.at("x")), padlen), vec(c.at("y")), 1e-11);
    } else {
      // An unknown kind fails the test, so a new fixture kind cannot pass without being compared.
      FAIL() << "unknown case " << kind;
    }
  }
}

// A low-pass has gain 1 for a constant input. Starting from the state that a long run of ones
// would leave, the output must be 1 from the first sample on; from a zero state it would have to
// climb there first.
TEST(Filter, StepFromSteadyStateStaysConstant) {
  const dsp::TransferFunction lp = dsp::butter_ba(4, {0.2});
  const std::vector<double> ones(40, 1.0);
  const std::vector<double> zi = dsp::lfilter_zi(lp.b, lp.a);
  for (double y : dsp::lfilter(lp.b, lp.a, ones, zi).y) EXPECT_NEAR(y, 1.0, 1e-12);
  const dsp::Sos sos = dsp::butter_sos(4, {0.2});
  for (double y : dsp::sosfilt(sos, ones, dsp::sosfilt_zi(sos)).y) EXPECT_NEAR(y, 1.0, 1e-12);
}

// A Butterworth band-pass from the pre-warped bilinear design passes half the power at its
// two edges and all of it at the warped geometric centre, none at zero and Nyquist.
TEST(Filter, PowerGainOfAButterworthBandPass) {
  const double fs = 15.0, low = 0.6, high = 1.8;
  const dsp::TransferFunction tf = dsp::butter_ba(5, {low, high}, BandType::bandpass, fs);
  // The bilinear transform maps a frequency f to tan(pi f / fs), so the band is symmetric on that
  // scale and not in hertz.
  auto warped = [&](double f) { return std::tan(std::numbers::pi * f / fs); };
  // For the edges 0.6 and 1.8 the centre comes out near 1.051, whereas the plain geometric mean
  // would be about 1.039.
  const double centre = fs / std::numbers::pi * std::atan(std::sqrt(warped(low) * warped(high)));
  EXPECT_NEAR(dsp::power_gain(tf.b, tf.a, low, fs), 0.5, 1e-9);
  EXPECT_NEAR(dsp::power_gain(tf.b, tf.a, high, fs), 0.5, 1e-9);
  EXPECT_NEAR(dsp::power_gain(tf.b, tf.a, centre, fs), 1.0, 1e-9);
  // At zero frequency the numerator has to cancel exactly. At Nyquist the angle is a rounded pi,
  // so a tiny residue is allowed.
  EXPECT_EQ(dsp::power_gain(tf.b, tf.a, 0.0, fs), 0.0);
  EXPECT_NEAR(dsp::power_gain(tf.b, tf.a, fs / 2, fs), 0.0, 1e-30);
  // abs(scipy.signal.freqz(b, a, worN=[f], fs=15)[1]) ** 2 at bins k * 15 / 8192.
  const std::pair<int, double> scipy[] = {{327, 0.48984960461795796}, {400, 0.990778737363424},
                                          {900, 0.8822535153412182},  {1000, 0.4107635393849693},
                                          {1200, 0.021581415707961092}, {1311, 0.004870026500108132}};
  // The tolerance is relative, so small stop-band gains are checked as strictly as large ones. Bin
  // 327 lies at about 0.599, just under the lower edge, which is why its gain is slightly below
  // 0.5.
  for (auto [k, gain] : scipy) EXPECT_NEAR(dsp::power_gain(tf.b, tf.a, k * fs / 8192, fs), gain, 1e-9 * gain) << k;
  // Unnormalised coefficients: the gain of b / a, whatever a[0].
  const std::vector<double> b = {2.0, 2.0}, a = {4.0, 0.0};
  // At zero frequency this is (2 + 2) / 4 = 1. At a quarter of the rate the two numerator terms
  // are at right angles, so the power is (4 + 4) / 16 = 0.5.
  EXPECT_NEAR(dsp::power_gain(b, a, 0.0, fs), 1.0, 1e-15);
  EXPECT_NEAR(dsp::power_gain(b, a, fs / 4, fs), 0.5, 1e-15);
}

TEST(Filter, RejectsBadInput) {
  // An order 3 band-pass has three sections, for which the default padding is 21 samples. The
  // input must be longer than the padding, so 22 samples pass and 21 do not.
  const dsp::Sos sos = dsp::butter_sos(3, {0.7, 3.5}, BandType::bandpass, 15.0);
  const std::vector<double> x21(21, 1.0);
  const std::vector<double> x22(22, 1.0);
  EXPECT_NO_THROW(dsp::sosfiltfilt(sos, x22));
  try {
    dsp::sosfiltfilt(sos, x21);
    ADD_FAILURE() << "accepted 21 samples";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("greater than padlen, which is 21."), std::string::npos) << e.what();
  }
  const dsp::TransferFunction tf = dsp::butter_ba(2, {0.3});
  // Three coefficients give a default padding of 3 x 3 = 9, so nine samples are refused and ten
  // accepted. The same strict limit applies to an explicit padlen, as the third call shows.
  EXPECT_THROW(dsp::filtfilt(tf.b, tf.a, std::vector<double>(9, 1.0)), std::invalid_argument);
  EXPECT_NO_THROW(dsp::filtfilt(tf.b, tf.a, std::vector<double>(10, 1.0)));
  EXPECT_THROW(dsp::filtfilt(tf.b, tf.a, std::vector<double>(10, 1.0), 10), std::invalid_argument);

  const std::vector<double> b{1.0}, zero_a{0.0, 1.0}, empty;
  EXPECT_THROW(dsp::lfilter(b, zero_a, x21), std::invalid_argument);
  EXPECT_THROW(dsp::lfilter(empty, b, x21), std::invalid_argument);
  // An order 2 filter needs two state values, so a state of one is refused.
  EXPECT_THROW(dsp::lfilter(tf.b, tf.a, x21, std::vector<double>(1, 0.0)), std::invalid_argument);
  // This denominator has its pole at z = 1. Its response to a step grows without end, so there is
  // no steady state for lfilter_zi to solve for.
  const std::vector<double> integrator_a{1.0, -1.0};
  EXPECT_THROW(dsp::lfilter_zi(b, integrator_a), std::invalid_argument);
  dsp::Sos bad = sos;
  // Index 3 is a0, which must be 1 in each section; sosfilt refuses other values instead of
  // dividing by them.
  bad[1][3] = 2.0;
  EXPECT_THROW(dsp::sosfilt(bad, x21), std::invalid_argument);
  EXPECT_THROW(dsp::sosfilt(dsp::Sos{}, x21), std::invalid_argument);
  // Three sections need three state rows, and two are refused.
  EXPECT_THROW(dsp::sosfilt(sos, x21, dsp::SosState(2)), std::invalid_argument);
}

}  // namespace
