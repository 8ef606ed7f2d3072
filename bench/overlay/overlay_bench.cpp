// Per-frame cost of the meter and the warning banner on a 1280x720 frame.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>

#include "kestrovia/util/banner/banner_state.h"
#include "kestrovia/util/banner/warning_banner.h"
#include "kestrovia/util/overlay/meter_overlay.h"

using namespace kestrovia::util;

namespace {

// The fixed seed gives the same noise on each run, and the exclusive upper bound 256 lets bytes
// reach 255.
cv::Mat camera_frame() {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG(3).fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// Both meter benchmarks draw this same label, so their times differ by the banner step alone.
const MeterLabel kCountdown{"110s", {0, 0, 0}, "", {0, 0, 0}};

void MeterOverlay(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  // Built once before the loop, so the timings cover drawing the meter but not making its
  // gradient.
  const MeterGradient gradient = create_meter_gradient(720, 0.95);
  for (auto _ : state) {
    cv::Mat out = add_meter_overlay(frame, 40, gradient.gradient, gradient.meter_width, {255, 255, 255}, 0.8, 0.95,
                                    20, 20, 12, kCountdown);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(MeterOverlay)->Unit(benchmark::kMicrosecond);

void BannerCachedPatch(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  const std::string text(CAUSE_COPY.at("weak_signal"));
  WarningBanner banner;
  // This untimed call takes the first rendering of the text out of the measurement; the loop then
  // repeats the same text on the same banner object.
  banner.add_warning_banner(frame, text);
  for (auto _ : state) {
    cv::Mat out = banner.add_warning_banner(frame, text);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BannerCachedPatch)->Unit(benchmark::kMicrosecond);

// A fresh banner each time: font load and pill rendering included.
void BannerFirstRender(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  const std::string text(CAUSE_COPY.at("weak_signal"));
  for (auto _ : state) {
    // Constructed inside the loop, so nothing carries over from the previous iteration; its
    // construction and destruction are timed too.
    WarningBanner banner;
    cv::Mat out = banner.add_warning_banner(frame, text);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BannerFirstRender)->Unit(benchmark::kMicrosecond);

// What the display loop does for a frame with a shown banner.
void MeterAndCachedBanner(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  const MeterGradient gradient = create_meter_gradient(720, 0.95);
  const std::string text(CAUSE_COPY.at("weak_signal"));
  WarningBanner banner;
  // Renders the banner once before timing, as in BannerCachedPatch, so the loop measures the
  // repeated case.
  banner.add_warning_banner(frame, text);
  for (auto _ : state) {
    cv::Mat out = add_meter_overlay(frame, 40, gradient.gradient, gradient.meter_width, {255, 255, 255}, 0.8, 0.95,
                                    20, 20, 12, kCountdown);
    // The banner goes over the meter's result, not the camera frame, so the final image carries
    // both.
    out = banner.add_warning_banner(out, text);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(MeterAndCachedBanner)->Unit(benchmark::kMicrosecond);

}  // namespace
