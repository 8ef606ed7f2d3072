/*
 * Derives breathing-band magnitude and frequency from a window of intervals, and keeps both the
 * magnitude and its baseline in check. The window loses its smoothed trend, passes through a
 * band-pass kernel and is cut at both ends before variance and spectrum are taken. Kernels come
 * from a mutex-guarded memo shared by the whole process, since the same design recurs from call to
 * call.
 */
#include "kestrovia/util/measures/rsa.h"

#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "dsp/convolve.h"
#include "dsp/fir.h"
#include "dsp/spectral.h"
#include "dsp/stats.h"
#include "kestrovia/util/measures/measure_math.h"

namespace kestrovia {

namespace mm = measure_math;

namespace {

constexpr std::size_t kMemoSize = 8;
constexpr double kBaselineStep = 1.667e-05;

using DesignKey = std::tuple<int, double, double, double>;

struct BandpassMemo {
  std::mutex lock;
  std::list<std::pair<DesignKey, Kernel>> entries;  // most recently used first
};

BandpassMemo& bandpass_memo() {
  static BandpassMemo memo;
  return memo;
}

}  // namespace

Kernel _bandpass_coeffs(int numtaps, double f1, double f2, double sampling_rate) {
  const DesignKey key{numtaps, f1, f2, sampling_rate};
  BandpassMemo& memo = bandpass_memo();
  std::lock_guard guard(memo.lock);
  for (auto it = memo.entries.begin(); it != memo.entries.end(); ++it) {
    if (it->first == key) {
      // Moves the list node to the front without copying it; the iterator stays valid, so the next
      // line still reads the same entry.
      memo.entries.splice(memo.entries.begin(), memo.entries, it);
      return it->second;
    }
  }
  auto kernel = std::make_shared<const std::vector<double>>(dsp::firwin(
      static_cast<std::size_t>(numtaps), {f1, f2}, /*pass_zero=*/false, sampling_rate, dsp::FirWindow::hamming,
      /*scale=*/true));
  memo.entries.emplace_front(key, kernel);
  // Drops the least recently used design. Callers still holding that kernel keep it alive through
  // their shared pointer.
  if (memo.entries.size() > kMemoSize) memo.entries.pop_back();
  return kernel;
}

RsaResult get_rsa(std::span<const double> window, int sampling_rate, std::span<const double> sg_coeffs, int winsize,
                  int nfft) {
  const int numtaps = 10 * sampling_rate + 1;
  const int prime = numtaps / 2;
  const auto lfc = dsp::convolve(sg_coeffs, window, dsp::ConvMode::valid);
  // Samples to cut from each end so that 40 s remain. At 10 Hz with winsize 500 this is (500 -
  // 400) / 2 = 50, leaving 400 of 500 values; a 101-tap smoothing kernel also yields 500 - 101 + 1
  // = 400, so the subtraction lines up.
  const int trim = static_cast<int>((winsize - 40.0 * sampling_rate) / 2.0);
  const auto n = static_cast<long long>(window.size());
  const auto hfc = mm::subtract(mm::slice(window, trim, n - trim), lfc);
  const Kernel bp_coeffs = _bandpass_coeffs(numtaps, 0.12, 1.02, sampling_rate);
  const auto band = dsp::convolve(*bp_coeffs, hfc, dsp::ConvMode::valid);
  // A further half kernel goes from each end: at 10 Hz, 400 values give 300 after the 101-tap
  // band-pass, and 200 remain here.
  const auto rsa_sig = mm::slice(band, prime, static_cast<long long>(band.size()) - prime);

  // The breathing frequency is the periodogram peak: an order-2 model's single resonance is
  // pulled off the breathing line by the rest of the band.
  const auto power = dsp::padded_power_spectrum(rsa_sig, static_cast<std::size_t>(nfft));
  const auto peak = mm::first_equal(power, mm::max(power));
  // Bins are sampling_rate / nfft apart: bin 205 at 10 Hz and 8192 points is about 0.25 Hz.
  const double freq =
      peak ? static_cast<double>(*peak) * sampling_rate / nfft : std::numeric_limits<double>::quiet_NaN();
  return {std::log(dsp::variance(rsa_sig)), freq};
}

double check_rsa_bounds(double current_rsa_mag, double last_rsa_mag, const RandomSource& uniform) {
  if (4 <= current_rsa_mag && current_rsa_mag < 11) return current_rsa_mag;
  return jittered(last_rsa_mag, uniform);
}

double update_dynamic_baseline(double current_baseline, std::span<const double> dynamic_baseline_window) {
  if (dynamic_baseline_window.size() < 2) return current_baseline;
  // For an odd length the second half gets the middle value: of 5 values, the last 3 are averaged.
  const std::size_t mid = dynamic_baseline_window.size() / 2;
  const double dynamic_baseline_mean = dsp::mean(dynamic_baseline_window.subspan(mid));
  // The step has a fixed size, so a baseline closer to the mean than one step moves past it. A NaN
  // mean fails both comparisons and leaves the baseline alone.
  if (dynamic_baseline_mean < current_baseline) return current_baseline - kBaselineStep;
  if (dynamic_baseline_mean > current_baseline) return current_baseline + kBaselineStep;
  return current_baseline;
}

}  // namespace kestrovia
