// Per-frame signal work of the measure worker and one quality-monitor evaluation, built
// from the dsp kernels as the engine chains them. Times are per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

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

namespace {

constexpr double kFs = 15.0;

std::vector<double> synthetic(std::size_t n, double hz, double noise, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kFs) + noise * normal(gen);
  }
  return x;
}

// Pulse window of 75 samples: filter design, first differences, causal band-pass, Blackman
// taper, Burg order 2 on 8192 points, peak pick.
double ibi_chain(const std::vector<double>& window) {
  const dsp::TransferFunction f = dsp::butter_ba(5, {0.6, 1.8}, dsp::BandType::bandpass, kFs);
  std::vector<double> diff(window.size() - 1);
  for (std::size_t i = 0; i + 1 < window.size(); ++i) diff[i] = window[i + 1] - window[i];
  std::vector<double> y = dsp::lfilter(f.b, f.a, diff);
  const std::vector<double> w = dsp::blackman(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] *= w[i];
  const dsp::BurgSpectrum s = dsp::burg_psd(y, 2, 8192, kFs);
  const auto peak = std::max_element(s.psd.begin() + 1, s.psd.end());
  return s.frequencies[static_cast<std::size_t>(peak - s.psd.begin())];
}

// RSA window of 750 intervals: cubic Savitzky-Golay trend (kernel given), detrended middle,
// 151-tap band-pass (kernel given: designed once and cached by the caller), trim, Burg
// spectrum peak and log variance.
std::pair<double, double> rsa_chain(const std::vector<double>& window, const std::vector<double>& sg,
                                    const std::vector<double>& bp) {
  const std::vector<double> lfc = dsp::convolve(window, sg, dsp::ConvMode::valid);
  const std::size_t trim = 75;
  std::vector<double> hfc(lfc.size());
  for (std::size_t i = 0; i < lfc.size(); ++i) hfc[i] = window[trim + i] - lfc[i];
  const std::vector<double> band = dsp::convolve(hfc, bp, dsp::ConvMode::valid);
  const std::vector<double> sig(band.begin() + 75, band.end() - 75);
  const dsp::BurgSpectrum s = dsp::burg_psd(sig, 2, 8192, kFs);
  const auto peak = std::max_element(s.psd.begin(), s.psd.end());
  return {std::log(dsp::variance(sig)), s.frequencies[static_cast<std::size_t>(peak - s.psd.begin())]};
}

// One pulse-quality evaluation on a 12-s window: resampling onto the grid, zero-phase
// band-pass, peak finding, linear detrend, Hann periodogram, autocorrelation.
double quality_evaluation(const std::vector<double>& t, const std::vector<double>& v,
                          const std::vector<double>& grid) {
  const std::vector<double> x = dsp::interp(grid, t, v);
  const dsp::Sos sos = dsp::butter_sos(3, {0.7, 3.5}, dsp::BandType::bandpass, kFs);
  const std::vector<double> bp = dsp::sosfiltfilt(sos, x);
  dsp::PeakOptions o;
  o.distance = 5;
  o.prominence_min = 0.4 * dsp::stddev(bp);
  const dsp::Peaks peaks = dsp::find_peaks(bp, o);
  dsp::PeriodogramOptions po;
  po.fs = kFs;
  po.window = dsp::SpectralWindow::hann;
  const dsp::PowerSpectrum p = dsp::periodogram(dsp::detrend(x, dsp::Detrend::linear), po);
  const std::vector<double> ac = dsp::correlate(dsp::detrend(bp, dsp::Detrend::linear),
                                                dsp::detrend(bp, dsp::Detrend::linear));
  return static_cast<double>(peaks.peaks.size()) + p.power[10] + ac[ac.size() / 2];
}

void BM_IbiChain75(benchmark::State& state) {
  const std::vector<double> window = synthetic(75, 1.2, 0.3, 1);
  for (auto _ : state) benchmark::DoNotOptimize(ibi_chain(window));
}
BENCHMARK(BM_IbiChain75)->Unit(benchmark::kMicrosecond);

void BM_RsaChain750(benchmark::State& state) {
  std::vector<double> window = synthetic(750, 0.25, 0.2, 2);
  for (double& v : window) v = 850.0 + 40.0 * v;
  const std::vector<double> sg = dsp::savgol_coeffs(151, 3);
  const std::vector<double> bp = dsp::firwin(151, {0.12, 1.02}, false, kFs);
  for (auto _ : state) benchmark::DoNotOptimize(rsa_chain(window, sg, bp));
}
BENCHMARK(BM_RsaChain750)->Unit(benchmark::kMicrosecond);

void BM_RsaBandPassDesign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dsp::firwin(151, {0.12, 1.02}, false, kFs));
}
BENCHMARK(BM_RsaBandPassDesign)->Unit(benchmark::kMicrosecond);

void BM_PulseQualityEvaluation(benchmark::State& state) {
  // 12.5 s of frames at about 14 frames a second, resampled onto 180 grid points.
  const std::vector<double> v = synthetic(175, 1.1, 0.3, 3);
  std::vector<double> t(v.size()), grid(180);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i) / 14.0;
  for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = t.back() - 12.0 + static_cast<double>(k + 1) * 12.0 / 180.0;
  for (auto _ : state) benchmark::DoNotOptimize(quality_evaluation(t, v, grid));
}
BENCHMARK(BM_PulseQualityEvaluation)->Unit(benchmark::kMicrosecond);

void BM_BurgSpectrum8192(benchmark::State& state) {
  const std::vector<double> x = synthetic(74, 1.2, 0.3, 4);
  const dsp::BurgModel m = dsp::arburg(x, 2);
  for (auto _ : state) benchmark::DoNotOptimize(dsp::ar_spectrum(m, 8192, kFs));
}
BENCHMARK(BM_BurgSpectrum8192)->Unit(benchmark::kMicrosecond);

}  // namespace
