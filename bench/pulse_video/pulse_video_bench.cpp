// Wall time of writing a 20 s face video at 1280x720 (300 frames) with one job, the frames
// drawn one after the other, and with the default, one job per core; CPU time is the whole
// process's, every thread counted.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pulse_video.h"

namespace {

void BM_WriteVideo(benchmark::State& state) {
  const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "bench";
  std::filesystem::create_directories(dir);
  pulse_video::Options options;
  options.output = (dir / "pulse_video_bench.avi").string();
  options.duration_sec = 20.0;
  options.breathing_rate_bpm = 15;
  if (state.range(0) > 0) options.jobs = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pulse_video::write_video(options));
  state.counters["jobs"] = options.jobs;
  state.SetItemsProcessed(state.iterations() * 300);
}
// 0: the default number of jobs.
BENCHMARK(BM_WriteVideo)->Arg(1)->Arg(0)->ArgName("jobs")->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
