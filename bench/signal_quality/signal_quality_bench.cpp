// One evaluation of each quality monitor at the application's settings (15 Hz, 12 s pulse
// window, 750-frame RSA window), on a synthetic noisy pulse.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <limits>
#include <random>
#include <vector>

#include "constants.h"
#include "kestrovia/signal_quality/hr_peak_confidence.h"
#include "kestrovia/signal_quality/pulse_quality_monitor.h"
#include "kestrovia/signal_quality/rsa_quality_monitor.h"

namespace sq = kestrovia::signal_quality;

namespace {

constexpr double kFs = 15.0;

double pulse_at(double t, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 0.2);
  return std::sin(2.0 * std::numbers::pi * 1.2 * t) + 0.3 * std::sin(2.0 * std::numbers::pi * 2.4 * t) + noise(rng);
}

// _evaluate on a full 12 s window: band-pass, peaks, two spectra, autocorrelation.
void BM_PulseQualityEvaluation(benchmark::State& state) {
  std::mt19937 rng(7);
  sq::PulseQualityMonitor monitor = sq::monitor_from_constants(Constants::get(), kFs);
  double t = 0.0;
  for (int frame = 0; frame <= 181; ++frame) {
    t = frame / kFs;
    monitor.update(pulse_at(t, rng), false, 150.0, t);
  }
  for (auto _ : state) benchmark::DoNotOptimize(monitor._evaluate(t));
}
BENCHMARK(BM_PulseQualityEvaluation)->Unit(benchmark::kMicrosecond);

// One tick of the RSA monitor with a full window: the HR-peak confidence of the 75-sample
// pulse window (order-2 Burg spectrum, 8192 points) and the verdict over 750 records.
void BM_RSAQualityTick(benchmark::State& state) {
  std::mt19937 rng(11);
  sq::RSAQualityMonitor monitor = sq::rsa_monitor_from_constants(Constants::get(), kFs);
  std::vector<double> window(75);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = pulse_at(static_cast<double>(i) / kFs, rng);
  double t = 0.0;
  for (int frame = 0; frame < monitor.rsa_window_frames(); ++frame) {
    t = frame / kFs;
    monitor.update(window, 1000.0, false, false, t);
  }
  for (auto _ : state) {
    t += 1.0;  // every call is a tick
    benchmark::DoNotOptimize(monitor.update(window, 1000.0, false, false, t));
  }
}
BENCHMARK(BM_RSAQualityTick)->Unit(benchmark::kMicrosecond);

// A frame between evaluations: buffering and trimming only.
void BM_PulseQualityFrame(benchmark::State& state) {
  // A long recompute interval keeps evaluations out of the loop once the first has run.
  sq::PulseQualityMonitor quiet(kFs, 12, 0.45, 30, 0.1, 1e12, 30);
  double t = 0.0;
  for (auto _ : state) {
    t += 1.0 / kFs;
    benchmark::DoNotOptimize(quiet.update(0.5, false, 150.0, t));
  }
}
BENCHMARK(BM_PulseQualityFrame);

}  // namespace
