// The capture loop's own work per frame at 1280x720 (reduction, queue copies and puts), and
// the pacing of the macOS path against a 30 fps pattern camera.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "kestrovia/processes/capture/process0_worker.h"

namespace {

using kestrovia::CaptureFrameMessage;

cv::Mat camera_frame() {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 255);
  return frame;
}

void BM_Reduce(benchmark::State& state) {
  Constants c;
  c.ANALYSIS_DOWNSCALE_INTERP = state.range(0) ? "area" : "linear";
  const cv::Mat frame = camera_frame();
  for (auto _ : state) benchmark::DoNotOptimize(kestrovia::reduce_for_analysis(frame, c));
}
BENCHMARK(BM_Reduce)->Arg(0)->Arg(1)->ArgName("area")->Unit(benchmark::kMicrosecond);

// One macOS send: empty the direct queue, put the full frame, put the reduced one; readers
// take from both queues on other threads, as the display loop and the analysis do.
void BM_MacPass(benchmark::State& state) {
  const Constants c;
  kestrovia::DirectFrameQueue direct(2);
  kestrovia::CaptureOutputQueue output(0);
  std::atomic<bool> done{false};
  std::thread analysis([&] {
    while (!done) {
      try {
        output.get(true, 0.05);
      } catch (const std::exception&) {
      }
    }
  });
  const cv::Mat frame = camera_frame();
  for (auto _ : state) {
    const cv::Mat reduced = kestrovia::reduce_for_analysis(frame, c);
    try {
      while (!direct.empty()) direct.get_nowait();
    } catch (const std::exception&) {
    }
    direct.put(CaptureFrameMessage{true, frame});
    output.put(CaptureFrameMessage{true, reduced});
  }
  done = true;
  analysis.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MacPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The worker's macOS loop for a few seconds against a 30 fps pattern camera; the periods
// between its analysis frames as they arrive, against 1/CAM_FPS.
void BM_MacPacing(benchmark::State& state) {
  ::setenv("KESTROVIA_STANDIN_CAMERAS", "name=Pattern,uid=pattern,source=pattern:1280x720@30", 1);
  Constants c;
  c.IS_MACOS = true;
  c.IS_WINDOWS = false;
  for (auto _ : state) {
    kestrovia::Process0Worker worker(kestrovia::DirectFrameQueue(2), kestrovia::CaptureOutputQueue(0),
                                     interprocess::Event::create(), interprocess::Event::create(),
                                     std::string("pattern"));
    std::ostringstream quiet;
    kestrovia::CaptureEnvironment env;
    env.constants = &c;
    env.out = &quiet;
    std::thread capture([&] { worker.run_with(env); });
    std::vector<double> arrivals;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end) {
      try {
        worker.output_queue.get(true, 0.2);
        arrivals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
      } catch (const std::exception&) {
      }
      try {
        while (true) worker.direct_frame_queue.get(false);
      } catch (const std::exception&) {
      }
    }
    worker.stop_event.set();
    capture.join();
    std::vector<double> periods;
    for (std::size_t i = 11; i < arrivals.size(); ++i) periods.push_back(arrivals[i] - arrivals[i - 1]);
    double mean = 0;
    for (double p : periods) mean += p;
    mean /= static_cast<double>(periods.size());
    double var = 0;
    for (double p : periods) var += (p - mean) * (p - mean);
    state.counters["mean_period_ms"] = mean * 1000.0;
    state.counters["sd_period_ms"] = std::sqrt(var / static_cast<double>(periods.size())) * 1000.0;
    state.counters["target_ms"] = 1000.0 / c.CAM_FPS;
    state.counters["frames"] = static_cast<double>(arrivals.size());
  }
}
BENCHMARK(BM_MacPacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
