// Cost of one frame pump tick at the default 1280x720 profile: repeating a stored frame,
// showing a new frame, and a hostile frame whose header announces a huge picture. Peak memory
// (VmHWM) is reported as a counter, in MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_extension/frame_pump.h"
#include "camera_extension/latest_frame.h"
#include "kestrovia/frame_link.h"

namespace {

namespace cmio = standin::cmio;
using kestrovia::camera_extension::FramePump;
using kestrovia::camera_extension::FrameSource;
using kestrovia::camera_extension::LatestFrame;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

// A camera-like frame: the public-domain portrait when installed, else a textured image.
cv::Mat camera_frame() {
  const std::filesystem::path portrait =
      "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";
  cv::Mat image = std::filesystem::exists(portrait)
                      ? cv::imread(portrait.string(), cv::IMREAD_COLOR)
                      : cv::Mat();
  if (image.empty()) {
    image.create(HEIGHT, WIDTH, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::NORMAL, 128, 40);
    cv::GaussianBlur(image, image, {0, 0}, 3);
    return image;
  }
  cv::Mat frame;
  cv::resize(image, frame, {WIDTH, WIDTH});
  return frame(cv::Rect(0, 200, WIDTH, HEIGHT)).clone();
}

std::vector<std::uint8_t> frame_message(std::uint32_t number, std::uint32_t width,
                                        std::uint32_t height,
                                        const std::vector<std::uint8_t>& jpeg) {
  const std::string packed =
      kestrovia::frame_link::pack_packet({number, 0.0, width, height}, jpeg);
  return {packed.begin(), packed.end()};
}

std::vector<std::uint8_t> encoded(const cv::Mat& image) {
  std::vector<std::uint8_t> jpeg;
  cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
  return jpeg;
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

class Frames : public FrameSource {
 public:
  LatestFrame frames;
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const override {
    return frames.copyLatestFrame(destination, bytes_per_row, rows);
  }
};

std::shared_ptr<const cmio::VideoFormatDescription> format() {
  std::shared_ptr<const cmio::VideoFormatDescription> description;
  cmio::videoFormatDescriptionCreate(cmio::kCVPixelFormatType_32BGRA, WIDTH, HEIGHT, description);
  return description;
}

void offer(LatestFrame& frames, const std::vector<std::uint8_t>& message) {
  frames.offer({message.data(), message.size()});
}

// The sender is slower than the pump: the same stored frame goes out again.
void BM_TickRepeatingTheStoredFrame(benchmark::State& state) {
  auto source = std::make_shared<Frames>();
  offer(source->frames, frame_message(1, WIDTH, HEIGHT, encoded(camera_frame())));
  FramePump pump(format(), WIDTH, HEIGHT, 15, source);
  for (auto _ : state) pump.tick();
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_TickRepeatingTheStoredFrame)->Unit(benchmark::kMillisecond);

// A new frame before every tick.
void BM_TickShowingANewFrame(benchmark::State& state) {
  auto source = std::make_shared<Frames>();
  const auto jpeg = encoded(camera_frame());
  FramePump pump(format(), WIDTH, HEIGHT, 15, source);
  std::uint32_t number = 0;
  for (auto _ : state) {
    offer(source->frames, frame_message(++number, WIDTH, HEIGHT, jpeg));
    pump.tick();
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_TickShowingANewFrame)->Unit(benchmark::kMillisecond);

// A 652-byte message whose header announces 16384 x 16384, stored once, then ticks.
void BM_TickAfterAHugeHeader(benchmark::State& state) {
  auto source = std::make_shared<Frames>();
  const auto jpeg = encoded(cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 200, 30)));
  const auto message = frame_message(1, 16384, 16384, jpeg);
  offer(source->frames, message);
  FramePump pump(format(), WIDTH, HEIGHT, 15, source);
  for (auto _ : state) pump.tick();
  state.counters["message_bytes"] = static_cast<double>(message.size());
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_TickAfterAHugeHeader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
