// Cost of one delivered camera frame: the delegate's BGRA-to-BGR conversion (with the area
// reduction for 1920x1080) and the slot store, then the reader's copy out of the slot.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "standin/avfoundation/fake_capture_device.h"

namespace {

using kestrovia::platform::macos::MacCamera;
using kestrovia::platform::macos::_VideoDelegate;

standin::CMSampleBufferRef camera_buffer(int width, int height) {
  cv::Mat bgr(height, width, CV_8UC3);
  cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
  // Rows padded to 64 bytes, as camera buffers are.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  return standin::make_sample_buffer(bgr, (64 - row % 64) % 64);
}

// Delegate callback: convert and store.
void BM_DeliverFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  MacCamera camera;
  auto delegate = _VideoDelegate::initWithOwner(&camera);
  const auto buffer = camera_buffer(width, height);
  for (auto _ : state) {
    delegate->captureOutput_didOutputSampleBuffer_fromConnection(nullptr, buffer, nullptr);
  }
  benchmark::DoNotOptimize(camera.frame_sequence());
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " -> " +
                 std::to_string(camera.get_latest_frame_dimensions()->first) + "x" +
                 std::to_string(camera.get_latest_frame_dimensions()->second));
}
BENCHMARK(BM_DeliverFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Reader: one get_frame copy of the stored frame.
void BM_GetFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  MacCamera camera;
  auto delegate = _VideoDelegate::initWithOwner(&camera);
  delegate->captureOutput_didOutputSampleBuffer_fromConnection(nullptr, camera_buffer(width, height), nullptr);
  for (auto _ : state) {
    auto frame = camera.get_frame();
    benchmark::DoNotOptimize(frame->data);
  }
}
BENCHMARK(BM_GetFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Both together: what one frame costs from the camera to the capture stage.
void BM_DeliverAndRead(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  MacCamera camera;
  auto delegate = _VideoDelegate::initWithOwner(&camera);
  const auto buffer = camera_buffer(width, height);
  for (auto _ : state) {
    delegate->captureOutput_didOutputSampleBuffer_fromConnection(nullptr, buffer, nullptr);
    auto read = camera.get_new_frame();
    benchmark::DoNotOptimize(read->frame.data);
  }
}
BENCHMARK(BM_DeliverAndRead)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
