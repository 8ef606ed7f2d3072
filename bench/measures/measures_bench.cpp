// Per-frame cost of the measure worker's signal operations once its windows are full.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/savgol.h"
#include "kestrovia/util/measures/ibi.h"
#include "kestrovia/util/measures/rsa.h"

namespace {

std::vector<double> pulse_window() {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, 0.002);
  std::vector<double> w(75);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = 1.0 + 0.02 * std::sin(2 * std::numbers::pi * 1.2 * static_cast<double>(i) / 15.0) + noise(rng);
  }
  return w;
}

std::vector<double> interval_window() {
  std::mt19937_64 rng(2);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::vector<double> w(750);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = 850 + 40 * std::sin(2 * std::numbers::pi * 0.25 * static_cast<double>(i) / 15.0) + noise(rng);
  }
  return w;
}

void BM_get_ibi(benchmark::State& state) {
  const auto window = pulse_window();
  for (auto _ : state) {
    auto r = kestrovia::get_ibi(window, 15.0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_get_ibi)->Unit(benchmark::kMicrosecond);

// One RSA update as the measure worker runs it: get_rsa on the 750-interval window, the
// bounds check, and one baseline step over a full 9000-value baseline window.
void BM_rsa_update(benchmark::State& state) {
  const auto window = interval_window();
  const auto sg = dsp::savgol_coeffs(151, 3);
  const std::vector<double> baseline_window(9000, 7.0);
  double rsa_mag = 7.0;
  double baseline = 7.0;
  for (auto _ : state) {
    const auto r = kestrovia::get_rsa(window, 15, sg, 750);
    rsa_mag = kestrovia::check_rsa_bounds(r.rsa_mag, rsa_mag);
    baseline = kestrovia::update_dynamic_baseline(baseline, baseline_window);
    benchmark::DoNotOptimize(rsa_mag);
    benchmark::DoNotOptimize(baseline);
  }
}
BENCHMARK(BM_rsa_update)->Unit(benchmark::kMicrosecond);

}  // namespace
