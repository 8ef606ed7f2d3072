// Cost of one display pass on a 1280x720 camera frame: the meter (and with a measurement the
// banner), the 960x540 preview, the sink's RGB copy and the frame server's JPEG encoding.
// Time is the pass's latency; CPU counts every thread of the process. The last argument is the
// number of threads OpenCV's calls run on (cv::setNumThreads): 0 serially, then as the
// application runs the display pass, then -1 for OpenCV's default pool.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrovia/session/platform_outputs.h"
#include "kestrovia/session/session_display.h"

namespace {

using namespace kestrovia;

class NullSink : public VirtualCameraSink {
 public:
  std::optional<std::string> backend() const override { return "null"; }
  int width() const override { return 1280; }
  int height() const override { return 720; }
  void send(const cv::Mat& rgb) override { benchmark::DoNotOptimize(rgb.data); }
  void sleep_until_next_frame() override {}
  void close() override {}
};

class NullServer : public FrameServer {
 public:
  bool start() override { return true; }
  void send_frame(const cv::Mat& frame) override { benchmark::DoNotOptimize(frame.data); }
  void stop() override {}
};

cv::Mat camera_frame() {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(frame, frame, cv::Size(31, 31), 0);
  return frame;
}

phys_data_dict live_record() {
  phys_data_dict d = phys_data_dict::create(1.0, 15.0);
  d.pulse_amplitude = 0.4;
  d.rsa_mag = 6.8;
  d.rsa_base = 6.5;
  d.rsa_std = 0.3;
  d.color_red = 200;
  d.bad_face = true;
  return d;
}

// Which outputs a pass feeds: 0 none, 1 the sink, 2 the sink and a real JPEG-encoding server.
void measured_pass(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(1)));
  NullSink sink;
  NullServer null_server;
  WebSocketFrameOutput server("127.0.0.1", 0, 85);  // not started: send_frame only encodes and queues
  DisplayTargets targets;
  targets.sink = state.range(0) >= 1 ? &sink : nullptr;
  targets.server = state.range(0) == 2 ? static_cast<FrameServer*>(&server) : &null_server;
  targets.update_frame = [](const cv::Mat& f) { benchmark::DoNotOptimize(f.data); };
  targets.update_label = [](const std::string& t) { benchmark::DoNotOptimize(t.data()); };
  targets.overlay_toggled = [] { return false; };
  SessionDisplay display(std::move(targets));
  const cv::Mat frame = camera_frame();
  const phys_data_dict data = live_record();
  display_dict dd;
  dd.bad_data = true;  // keeps the banner showing
  dd.scale = 40;
  double now = 0;
  for (auto _ : state) {
    display.apply_measurement(data, dd, now);
    display.show_measured_frame(frame);
    now += 1.0 / 15;
  }
}
BENCHMARK(measured_pass)
    ->ArgsProduct({{0, 1, 2}, {0, kDisplayProcessOpenCvThreads, -1}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void frame_only_pass(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  NullServer server;
  DisplayTargets targets;
  targets.server = &server;
  targets.update_frame = [](const cv::Mat& f) { benchmark::DoNotOptimize(f.data); };
  targets.update_label = [](const std::string&) {};
  targets.overlay_toggled = [] { return false; };
  SessionDisplay display(std::move(targets));
  const cv::Mat frame = camera_frame();
  for (auto _ : state) display.show_frame(frame);
}
BENCHMARK(frame_only_pass)
    ->Arg(0)
    ->Arg(kDisplayProcessOpenCvThreads)
    ->Arg(-1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
