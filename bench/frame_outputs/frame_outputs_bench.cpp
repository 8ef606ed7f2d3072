// JPEG encoding and send_frame-to-receipt latency of the frame server, and the shared-memory
// writer's send, at the application's 1280x720.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>

#include "kestrovia/frame_link.h"
#include "kestrovia/jpeg_encoder.h"
#include "kestrovia/websocket_server.h"
#include "kestrovia/windows_virtualcam.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A camera-like 1280x720 frame: the public-domain portrait when it is installed, else a
// textured synthetic image.
cv::Mat camera_frame() {
  const std::filesystem::path portrait =
      "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";
  // imread returns an empty Mat for a file it cannot decode, so the one check below covers both a
  // missing and an unreadable portrait.
  cv::Mat image = std::filesystem::exists(portrait) ? cv::imread(portrait.string(), cv::IMREAD_COLOR)
                                                    : cv::Mat();
  if (image.empty()) {
    image.create(720, 1280, CV_8UC3);
    // The fixed seed gives the same picture in every run, which keeps times and JPEG sizes
    // comparable.
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::NORMAL, 128, 40);
    // Blurring joins the per-pixel noise into smoother texture; raw noise compresses far worse
    // than a camera picture.
    cv::GaussianBlur(image, image, {0, 0}, 3);
    return image;
  }
  cv::Mat frame;
  // Scales to a square first, so a square portrait is not stretched, then cuts rows 200 to 919.
  // The clone lets the full 1280x1280 buffer be released.
  cv::resize(image, frame, {1280, 1280});
  return frame(cv::Rect(0, 200, 1280, 720)).clone();
}

// The frame server's encoder.
void BM_JpegEncode1280x720Quality85(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  kestrovia::JpegEncoder encoder;
  // The output vector outlives the iterations, so its capacity can be reused and later rounds need
  // not grow it from nothing.
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    encoder.encode(frame, 85, jpeg);
    benchmark::DoNotOptimize(jpeg.data());
  }
  // Size of the last encoding. The input does not change, so it can be set against the same
  // counter of the reference encoders.
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_JpegEncode1280x720Quality85)->Unit(benchmark::kMillisecond);

// References: OpenCV's encoder, and libjpeg-turbo's own interface called directly into a
// buffer of the worst-case size.
void BM_JpegEncodeOpenCv1280x720Quality85(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_JpegEncodeOpenCv1280x720Quality85)->Unit(benchmark::kMillisecond);

void BM_JpegEncodeTurboJpeg1280x720Quality85(benchmark::State& state) {
  const cv::Mat frame = camera_frame();
  tjhandle handle = tjInitCompress();
  // tjBufSize gives the upper bound for this size and 4:2:0 subsampling, so no picture can
  // overflow the buffer.
  std::vector<unsigned char> buffer(tjBufSize(frame.cols, frame.rows, TJSAMP_420));
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* out = buffer.data();
    // size is both input and output: capacity before the call, compressed length after it. It must
    // be reset each time, or the next call would be told the buffer is only as large as the last
    // JPEG.
    size = buffer.size();
    // The row pitch is given in bytes, hence frame.step. TJFLAG_NOREALLOC is needed because the
    // memory belongs to the vector, and the library must not reallocate it.
    tjCompress2(handle, frame.data, frame.cols, static_cast<int>(frame.step), frame.rows, TJPF_BGR, &out, &size,
                TJSAMP_420, 85, TJFLAG_NOREALLOC | static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(handle);
  state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JpegEncodeTurboJpeg1280x720Quality85)
    ->ArgName("flags")
    ->Arg(0)
    ->Arg(TJFLAG_ACCURATEDCT)
    ->Unit(benchmark::kMillisecond);

// Time from send_frame (encoding included) until a local client has read the whole message.
void BM_SendFrameToReceipt1280x720(benchmark::State& state) {
  // Port 0 lets the system pick a free port, which the client then asks for through
  // listening_port().
  kestrovia::WebSocketFrameServer server("127.0.0.1", 0, 85);
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  net::io_context ioc;
  websocket::stream<tcp::socket> client(ioc);
  client.next_layer().connect({net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(server.listening_port())});
  client.handshake("127.0.0.1", "/");
  beast::flat_buffer buffer;
  // The greeting has to be consumed before timing, or the first measured read would return it and
  // each later read would get the previous frame.
  client.read(buffer);  // the greeting
  buffer.clear();

  const cv::Mat frame = camera_frame();
  std::vector<double> latencies;
  for (auto _ : state) {
    // One frame is in flight at a time: the blocking read returns only when the whole message has
    // arrived. The buffer is cleared after the clock stops, since read appends to what it holds.
    const auto start = std::chrono::steady_clock::now();
    server.send_frame(frame);
    client.read(buffer);
    const auto end = std::chrono::steady_clock::now();
    buffer.clear();
    const double seconds = std::chrono::duration<double>(end - start).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
    // The index stays below the size: 100 samples give index 95, and 20 give index 19, the
    // largest. The median of an even count is the upper of the middle two.
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100] * 1e3;
  }
  // Stopping runs on a second thread because the closing handshake needs this client to keep
  // reading. The read loop answers the close and ends on the resulting error, after which the
  // thread can be joined.
  std::thread stopper([&] { server.stop(); });
  boost::system::error_code ignored;
  while (!ignored) client.read(buffer, ignored);
  stopper.join();
}
BENCHMARK(BM_SendFrameToReceipt1280x720)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SharedMemorySend1280x720(benchmark::State& state) {
  // Set before the camera is constructed. The process id keeps the names of simultaneous runs
  // apart: id 4321 gives the prefix kvbench-4321-.
  setenv("KESTROVIA_STANDIN_SHM_NAMESPACE", ("kvbench-" + std::to_string(getpid()) + "-").c_str(), 1);
  cv::Mat rgb;
  // The colour conversion is done once in advance, so the loop times only send.
  cv::cvtColor(camera_frame(), rgb, cv::COLOR_BGR2RGB);
  kestrovia::WindowsVirtualCamera cam(1280, 720, 40);
  for (auto _ : state) cam.send(rgb);
  cam.close();
}
BENCHMARK(BM_SharedMemorySend1280x720)->Unit(benchmark::kMillisecond);

}  // namespace
