#include "kestrovia/util/measures/ibi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/burg.h"
#include "dsp/spectral.h"
#include "dsp/windows.h"
#include "kestrovia/util/measures/measure_math.h"
#include "pulse_shape.h"
#include "reference.h"

namespace kestrovia {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBin = 15.0 / 8192 * 60;  // one spectrum bin in beats per minute

TEST(ButterFilter, MatchesScipyCausalBandPass) {
  const auto& ref = testing::reference()["butter_filter"];
  const auto data = testing::doubles(ref["data"]);
  const auto expected = testing::doubles(ref["y"]);
  const auto y = butter_filter(data, 0.6, 1.8, ref["fs"].get<double>());
  ASSERT_EQ(y.size(), expected.size());
  // The tenth-order transfer function amplifies last-bit differences of its coefficients.
  const double scale = std::abs(*std::max_element(expected.begin(), expected.end(), [](double a, double b) {
    return std::abs(a) < std::abs(b);
  }));
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-9 * scale) << i;
}

std::vector<double> spectrum_with(std::vector<std::pair<std::size_t, double>> values) {
  std::vector<double> p(8192 / 2 + 1, 0.5);
  for (auto [k, v] : values) p[k] = v;
  return p;
}

TEST(PulsePeakRate, PicksTheFirstMaximumAboveZeroFrequencyOrItsHalf) {
  struct Case {
    const char* what;
    std::vector<double> spectrum;
    double rate;  // NaN: none
  };
  const Case cases[] = {
      {"peak at element 600", spectrum_with({{600, 9.0}}), 1.0986328125},
      {"tie at 300 and 600", spectrum_with({{600, 9.0}, {300, 9.0}}), 300 * 15.0 / 8192},
      {"peak at the last element", spectrum_with({{4096, 9.0}}), 7.5},
      {"maximum only at zero frequency", spectrum_with({{0, 9.0}, {600, 8.0}}), kNaN},
      {"tie with zero frequency", spectrum_with({{0, 9.0}, {40, 9.0}}), 40 * 15.0 / 8192},
      {"NaN in the spectrum", spectrum_with({{600, 9.0}, {1000, kNaN}}), kNaN},
      // The first harmonic: near half the peak's frequency, 0.15 of the peak's power or more,
      // both divided by the pulse band-pass's power gain at their frequencies (scipy's freqz):
      // 0.99496 at element 800, 0.99078 at 400, 0.41076 at 1000 (past the band's high edge),
      // 0.50478 at 328 (at its low edge), about 1 at 500 and 656.
      {"0.15 at the half frequency", spectrum_with({{800, 9.0}, {400, 1.35}}), 400 * 15.0 / 8192},
      {"less than 0.15", spectrum_with({{800, 9.0}, {400, 1.34}}), 800 * 15.0 / 8192},
      {"peak past the high edge, a quarter at the half", spectrum_with({{1000, 9.0}, {500, 2.25}}), 1000 * 15.0 / 8192},
      {"peak past the high edge, more at the half", spectrum_with({{1000, 9.0}, {500, 3.3}}), 500 * 15.0 / 8192},
      {"half at the low edge, 0.15 compensated", spectrum_with({{656, 9.0}, {328, 0.69}}), 328 * 15.0 / 8192},
      {"half at the low edge, less compensated", spectrum_with({{656, 9.0}, {328, 0.67}}), 656 * 15.0 / 8192},
      {"ties near the half frequency", spectrum_with({{800, 9.0}, {408, 3.0}, {392, 3.0}}), 392 * 15.0 / 8192},
      {"beyond 0.015 Hz of the half", spectrum_with({{800, 9.0}, {391, 5.0}, {409, 5.0}}), 800 * 15.0 / 8192},
      {"odd peak element", spectrum_with({{801, 9.0}, {396, 3.0}}), 396 * 15.0 / 8192},
      {"half just below 0.6 Hz", spectrum_with({{654, 9.0}, {327, 8.0}}), 654 * 15.0 / 8192},
      {"half just above 0.6 Hz", spectrum_with({{656, 9.0}, {328, 8.0}}), 328 * 15.0 / 8192},
  };
  for (const auto& c : cases) {
    const double rate = pulse_peak_rate(c.spectrum, 15.0, 8192);
    if (std::isnan(c.rate)) {
      EXPECT_TRUE(std::isnan(rate)) << c.what;
    } else {
      EXPECT_EQ(rate, c.rate) << c.what;
    }
  }
  const double rate = pulse_peak_rate(spectrum_with({{600, 9.0}}), 15.0, 8192);
  EXPECT_EQ(60.0 * rate, 65.91796875);
  EXPECT_DOUBLE_EQ(1000.0 / rate, 910.2222222222222);
}

TEST(GetIbi, MatchesTheNumpyReference) {
  for (const auto& c : testing::reference()["get_ibi"]) {
    const auto window = testing::doubles(c["window"]);
    const IbiResult r = get_ibi(window, 15.0);
    EXPECT_NEAR(r.hr, c["hr"].get<double>(), kBin / 2);
    EXPECT_NEAR(r.ibi, c["ibi"].get<double>(), r.ibi * kBin / r.hr);
    EXPECT_EQ(r.pulse_slope, c["pulse_slope"].get<double>());
    EXPECT_DOUBLE_EQ(r.ibi * r.hr, 60000.0);
    EXPECT_GT(r.pulse_amplitude, 0.0);
  }
}

TEST(GetIbi, FindsTheHeartRateOfASyntheticPulse) {
  std::mt19937_64 rng(7);
  // Noise of 5 % of the pulse amplitude. The periodogram peak stays within about 1 bpm of the
  // rate up to 10 % noise and within 2 bpm up to 20 %; at 30 % about one window in a hundred
  // at 50 bpm lands more than 2 bpm off, on either side.
  std::normal_distribution<double> noise(0.0, 0.001);
  for (double bpm : {50.0, 72.0, 100.0}) {
    for (double phase : {0.0, 1.3, 2.9, 4.4}) {
      std::vector<double> window(75);
      for (std::size_t i = 0; i < window.size(); ++i) {
        const double t = static_cast<double>(window.size() - 1 - i) / 15.0;  // newest first
        window[i] = 1.0 + 0.02 * std::sin(2 * std::numbers::pi * bpm / 60.0 * t + phase) + noise(rng);
      }
      const IbiResult r = get_ibi(window, 15.0);
      EXPECT_NEAR(r.hr, bpm, 2.0) << "phase " << phase;
    }
  }
}

// A 5 s pulse window (newest first) of realistic shape: beats of `shape` (the default beat's
// first harmonic is 35% of its fundamental) at a rate that breathing at `breathing_hz` swings
// by +-3%, a slow drift of the light as large as the pulse, and white noise of SD `noise_sd`
// in units of the beat waveform.
std::vector<double> ppg_window(double bpm, const pulse_video::BeatShape& shape, double noise_sd, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double amplitude = 0.01 * pulse_video::kPulseFundamental;
  std::normal_distribution<double> noise(0.0, 0.01 * noise_sd);
  const double rate = bpm / 60.0;
  const double breathing_hz = 0.2 + 0.1 * unit(rng);
  const double depth = 0.03;
  const double two_pi = 2 * std::numbers::pi;
  const double beat0 = unit(rng), breath0 = two_pi * unit(rng), drift0 = two_pi * unit(rng);
  const double t0 = 60.0 * unit(rng);
  std::vector<double> window(75);
  for (std::size_t i = 0; i < window.size(); ++i) {
    const double t = t0 + static_cast<double>(window.size() - 1 - i) / 15.0;
    // The beat phase integrates rate * (1 + depth * sin(2 pi breathing_hz t + breath0)).
    const double phase =
        beat0 + rate * t - rate * depth / (two_pi * breathing_hz) * std::cos(two_pi * breathing_hz * t + breath0);
    window[i] = 1.0 + 0.01 * pulse_video::pulse_waveform(phase, shape) +
                amplitude * std::sin(two_pi * 0.04 * t + drift0) + noise(rng);
  }
  return window;
}

std::vector<double> ppg_window(double bpm, std::mt19937_64& rng) {
  return ppg_window(bpm, {}, 0.3 * pulse_video::kPulseFundamental, rng);
}

// Standard deviation of the beat waveform over one beat.
double beat_sd(const pulse_video::BeatShape& shape) {
  constexpr int kSteps = 2048;
  double sum = 0;
  for (int i = 0; i < kSteps; ++i) {
    const double v = pulse_video::pulse_waveform(static_cast<double>(i) / kSteps, shape);
    sum += v * v;
  }
  return std::sqrt(sum / kSteps);
}

// get_ibi's filtered, tapered series.
std::vector<double> tapered_pulse_band(std::span<const double> window) {
  auto y = butter_filter(measure_math::diff(window), 0.6, 1.8, 15.0, 5);
  const auto taper = dsp::blackman(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] *= taper[i];
  return y;
}

// The rate the order-2 Burg spectrum's peak gives for the same filtered, tapered series.
double ar2_peak_bpm(std::span<const double> window) {
  return 60.0 * pulse_peak_rate(dsp::burg_psd(tapered_pulse_band(window), 2, 8192, 15.0).psd, 15.0, 8192);
}

// The rate of the periodogram's highest value alone, with no look at its half frequency.
double periodogram_maximum_bpm(std::span<const double> window) {
  const auto power = dsp::padded_power_spectrum(tapered_pulse_band(window), 8192);
  const auto top = std::max_element(power.begin() + 1, power.end());
  return 60.0 * static_cast<double>(top - power.begin()) * 15.0 / 8192;
}

double share_within_3_bpm(const std::vector<double>& errors) {
  const auto n = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 3.0; });
  return static_cast<double>(n) / static_cast<double>(errors.size());
}

// Shares of `count` windows of ppg_window within 3 bpm of the rate: by get_ibi, and by the
// highest periodogram value alone, with the standard error of their difference on these
// windows (each window counts for both).
struct SharesWithin3Bpm {
  double get_ibi;
  double highest_value;
  double difference_se;
};
SharesWithin3Bpm shares_within_3_bpm(double bpm, const pulse_video::BeatShape& shape, double noise_sd, int count,
                                     std::mt19937_64& rng) {
  int close = 0, highest_value_close = 0, discordant = 0;
  for (int k = 0; k < count; ++k) {
    const auto window = ppg_window(bpm, shape, noise_sd, rng);
    const bool a = std::abs(get_ibi(window, 15.0).hr - bpm) <= 3.0;
    const bool b = std::abs(periodogram_maximum_bpm(window) - bpm) <= 3.0;
    close += a;
    highest_value_close += b;
    discordant += a != b;
  }
  const double n = count;
  const double difference = (close - highest_value_close) / n;
  return {close / n, highest_value_close / n, std::sqrt((discordant / n - difference * difference) / n)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The single resonance of the order-2 model lands between a real pulse's fundamental and its
// first harmonic and reads low rates 5-20 bpm high; the periodogram peak does not.
TEST(GetIbi, FindsTheHeartRateOfARealisticPulse) {
  struct Row {
    double bpm;
    bool within_3_bpm_required;  // at least 85% of windows within 3 bpm
    bool ar2_fails;              // the order-2 peak's median error exceeds 1.5 bpm here
  };
  const Row rows[] = {{48, false, true}, {55, true, true}, {60, true, true}, {63, true, true},
                      {72, true, false}, {90, true, false}, {110, false, false}};
  std::mt19937_64 rng(17);
  for (const Row& row : rows) {
    std::vector<double> errors, ar2_errors;
    for (int k = 0; k < 60; ++k) {
      const auto window = ppg_window(row.bpm, rng);
      const IbiResult r = get_ibi(window, 15.0);
      EXPECT_DOUBLE_EQ(r.ibi * r.hr, 60000.0);
      errors.push_back(std::abs(r.hr - row.bpm));
      ar2_errors.push_back(std::abs(ar2_peak_bpm(window) - row.bpm));
    }
    EXPECT_LE(median(errors), 1.5) << row.bpm << " bpm";
    if (row.within_3_bpm_required) {
      EXPECT_GE(share_within_3_bpm(errors), 0.85) << row.bpm << " bpm";
    }
    if (row.ar2_fails) {
      EXPECT_GT(median(ar2_errors), 1.5) << row.bpm << " bpm";
    }
    std::printf("%4.0f bpm: median error %5.2f bpm, %3.0f%% within 3 bpm (order-2 peak: %5.2f bpm, %3.0f%%)\n",
                row.bpm, median(errors), 100 * share_within_3_bpm(errors), median(ar2_errors),
                100 * share_within_3_bpm(ar2_errors));
  }
}

// Successive differences weigh the first harmonic twice as much as the fundamental at low
// rates, where it lies in the pulse band too: a sharp-peaked pulse at 50 bpm peaks at 100 bpm.
// The rate stays the fundamental's over the harmonic content facial pulses show, from the
// lowest rate the interval bounds allow (1300 ms) to the highest (500 ms).
TEST(GetIbi, ReadsSharpLowPulsesAtTheirFundamental) {
  const double ratios[] = {0.25, 0.5, 0.65, 0.84};
  struct Row {
    double bpm;
    double required[4];  // least share within 3 bpm at each ratio
  };
  // At 108 bpm the pulse band's high edge and at 120 bpm the rate lies past it: as many windows
  // miss there by the highest periodogram value alone.
  const Row rows[] = {
      {46.2, {0.90, 0.90, 0.90, 0.90}}, {48, {0.90, 0.90, 0.90, 0.90}},  {50, {0.90, 0.90, 0.90, 0.90}},
      {55, {0.90, 0.90, 0.90, 0.90}},   {60, {0.90, 0.90, 0.90, 0.90}},  {72, {0.90, 0.90, 0.90, 0.90}},
      {90, {0.90, 0.90, 0.90, 0.90}},   {108, {0.90, 0.90, 0.90, 0.85}}, {120, {0.65, 0.65, 0.65, 0.65}},
  };
  std::mt19937_64 rng(29);
  for (std::size_t r = 0; r < std::size(ratios); ++r) {
    const auto shape = pulse_video::beat_shape_with_harmonic_ratio(ratios[r]);
    const double noise_sd = 0.3 * beat_sd(shape);
    for (const Row& row : rows) {
      const auto shares = shares_within_3_bpm(row.bpm, shape, noise_sd, 200, rng);
      std::printf("ratio %.2f %5.1f bpm: %3.0f%% within 3 bpm (highest periodogram value: %3.0f%%)\n", ratios[r],
                  row.bpm, 100 * shares.get_ibi, 100 * shares.highest_value);
      EXPECT_GE(shares.get_ibi, row.required[r]) << "ratio " << ratios[r] << ", " << row.bpm << " bpm";
      if (row.bpm == 50 && ratios[r] >= 0.65) {
        EXPECT_LT(shares.highest_value, 0.5) << "the fixture shows the doubling, ratio " << ratios[r];
      }
    }
  }
}

// A true high rate is not halved onto noise at its half frequency, also in noise as strong
// as the pulse: no more than 3 points below the highest periodogram value, on enough windows
// to tell such a loss from chance.
TEST(GetIbi, KeepsHighRatesWhereTheHighestPeriodogramValueIsRight) {
  std::mt19937_64 rng(31);
  for (double noise : {0.3, 1.0}) {
    for (double ratio : {0.25, 0.5, 0.65, 0.84}) {
      const auto shape = pulse_video::beat_shape_with_harmonic_ratio(ratio);
      const double noise_sd = noise * beat_sd(shape);
      for (double bpm : {60.0, 72.0, 90.0, 108.0, 120.0}) {
        const auto shares = shares_within_3_bpm(bpm, shape, noise_sd, 1000, rng);
        std::printf("noise %.1f ratio %.2f %4.0f bpm: %5.1f%% within 3 bpm (highest periodogram value: %5.1f%%,"
                    " difference SE %.1f points)\n",
                    noise, ratio, bpm, 100 * shares.get_ibi, 100 * shares.highest_value, 100 * shares.difference_se);
        const auto where = ::testing::Message() << "noise " << noise << ", ratio " << ratio << ", " << bpm << " bpm";
        EXPECT_GE(shares.get_ibi, shares.highest_value - 0.03) << where;
        EXPECT_LE(3 * shares.difference_se, 0.03) << "too few windows, " << where;
      }
    }
  }
}

TEST(GetIbi, SlopeIsTheLargestDifferenceInWindowOrder) {
  std::vector<double> falling(75), rising(75);
  for (int i = 0; i < 75; ++i) {
    falling[i] = 75.0 - i;
    rising[i] = 1.0 + i;
  }
  EXPECT_EQ(get_ibi(falling, 15.0).pulse_slope, -1.0);
  EXPECT_EQ(get_ibi(rising, 15.0).pulse_slope, 1.0);
}

TEST(GetIbi, NanSampleGivesNanRateWithoutFailing) {
  std::vector<double> window(75, 1.0);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] += 0.02 * std::sin(0.5 * static_cast<double>(i));
  window[40] = kNaN;
  const IbiResult r = get_ibi(window, 15.0);
  EXPECT_TRUE(std::isnan(r.ibi));
  EXPECT_TRUE(std::isnan(r.hr));
  EXPECT_TRUE(std::isnan(r.pulse_slope));
}

}  // namespace
}  // namespace kestrovia
