// One measure-worker frame once every window is full (get_ibi, get_rsa, a baseline step,
// both monitors), and one recording-worker message with its session row. The budget is a
// small part of 1/15 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <sstream>

#include "kestrovia/processes/measure/measure_step.h"
#include "debug_tools.h"
#include "kestrovia/processes/recording/recording_step.h"

namespace kestrovia {
namespace {

constexpr double kFs = 15.0;

// Worker processes print no verbose lines.
const bool kQuiet = (DebugTools::verbose = false, true);

double pulse(int frame, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 0.002);
  return 1.0 + 0.01 * std::sin(2 * std::numbers::pi * 1.2 * frame / kFs) + noise(rng);
}

void BM_MeasureFrameLive(benchmark::State& state) {
  Constants constants;
  std::ostringstream out;
  MeasureStep step(constants, out);
  std::mt19937 rng(7);
  std::vector<double> window;
  int frame = 0;
  // The analysis worker makes each frame's display record with its images; the step only
  // writes the meter fields, so one record serves every frame here.
  display_dict display;
  auto one_frame = [&] {
    window.insert(window.begin(), pulse(frame, rng));
    if (window.size() > 75) window.pop_back();
    phys_data_dict phys = phys_data_dict::create(frame / kFs, kFs);
    phys.pulse_wave = window.front();
    phys.skin_red = 150.0;
    step.process(phys, display, window, 75);
    ++frame;
  };
  // Fill the pulse, interval and dynamic baseline windows so every part runs.
  while (step.baseline_fill() < 901) one_frame();
  for (auto _ : state) one_frame();
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeasureFrameLive)->Unit(benchmark::kMillisecond);

void BM_RecordingMessageWithRow(benchmark::State& state) {
  char pattern[] = "/tmp/kv_recording_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  setenv("LOCALAPPDATA", pattern, 1);
  Constants constants;
  constants.ENABLE_SESSION_LOGGING = true;
  constants.IS_MACOS = true;
  std::ostringstream out;
  double wall = 0.0;
  RecordingStep step(constants, out, "kvData_bench.csv", [&wall] { return wall; }, [](double) { return "TS"; });
  phys_data_dict phys = phys_data_dict::create(1.0, kFs);
  for (auto _ : state) {
    display_dict display;
    wall += 1.0 / kFs;
    step.process(phys, display);
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_RecordingMessageWithRow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrovia
