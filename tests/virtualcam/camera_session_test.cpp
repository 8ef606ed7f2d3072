// The published camera carrying a session: a headless session on the fixture video with the
// extension installed, read by the camera client; and the delay from the frame link to a
// reader of the published camera, measured with numbered frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <numeric>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera_extension/placeholder_image.h"
#include "child_process.h"
#include "extension_setup.h"
#include "kestrovia/websocket_server.h"
#include "standin/coremediaio/published_camera.h"
#include "standin_world.h"

namespace kestrovia::virtualcam_testing {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Averages the absolute difference over all pixels and the three colour channels, so 8-bit
// pictures give 0 for equal and at most 255. absdiff needs both pictures to have the same size and
// channel count.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

TEST(CameraSession, TheClientReceivesTheAnnotatedSession) {
  StandinWorld world;
  const fs::path video = world.top() / "face.avi";
  ChildProcess maker(KESTROVIA_MAKE_PULSE_VIDEO, {"--output", video.string(), "--duration", "12", "--fps", "15"});
  ASSERT_EQ(maker.wait(), 0);
  world.set("KESTROVIA_STANDIN_CAMERAS", "name=Face Video,uid=face,source=file:" + video.string());

  // "face" is the uid set above. It is not a number, so the probe's stoll throws and the text
  // itself becomes the camera source. Port 0 leaves the choice of port to the system.
  ChildProcess session(KESTROVIA_SESSION_PROBE, {"--seconds", "40", "--camera-source", "face", "--ws-port", "0"});
  // Comes back empty after 60 s, or sooner if the probe closes its output without having printed
  // the line.
  const std::string listening = session.wait_for_line(
      [](const std::string& line) { return line.find("\"listening\"") != std::string::npos; }, std::chrono::seconds(60));
  ASSERT_FALSE(listening.empty());
  world.set("KESTROVIA_WS_PORT", std::to_string(json::parse(listening).at("port").get<int>()));
  install_extension(world);

  // Past the first seconds, in which the extension connects and the session sets up.
  const fs::path snapshot = world.top() / "session.png";
  ChildProcess warm_up(KESTROVIA_CAMERA_CLIENT, {"--camera", "Kestrovia", "--seconds", "4"});
  ASSERT_EQ(warm_up.wait(), 0);
  ChildProcess client(KESTROVIA_CAMERA_CLIENT,
                      {"--camera", "Kestrovia", "--seconds", "6", "--snapshot", snapshot.string()});
  ASSERT_EQ(client.wait(), 0);
  const json summary = json::parse(client.lines().back());
  std::cout << "session stream: " << summary.dump() << std::endl;
  // The probe turns SIGTERM into a press of its stop button, so the session ends in order instead
  // of running out its 40 s. Waiting here also reaps it, and the destructor then sends no SIGKILL.
  session.signal(SIGTERM);
  session.wait();

  EXPECT_EQ(summary.value("width", 0), 1280);
  EXPECT_EQ(summary.value("height", 0), 720);
  // 30 frames in the 6 s asked is an average of 5 per second.
  EXPECT_GE(summary.value("frames", 0), 30);
  const cv::Mat received = cv::imread(snapshot.string());
  ASSERT_FALSE(received.empty());
  // Not the waiting picture, but the video's face with the session's drawing on it.
  cv::Mat waiting(720, 1280, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // Drawn in four channels with the matrix's own row step, then reduced to three, because imread
  // returns BGR and mean_difference needs matching types.
  camera_extension::renderFallbackImage(waiting.data, 1280, 720, waiting.step[0]);
  cv::cvtColor(waiting, waiting, cv::COLOR_BGRA2BGR);
  EXPECT_GT(mean_difference(received, waiting), 30.0);
  cv::VideoCapture capture(video.string());
  cv::Mat first;
  ASSERT_TRUE(capture.read(first));
  // The face as the video shows it, the meter drawn over the right edge.
  const cv::Rect face_side(0, 0, 900, 720), meter(1170, 40, 80, 640);
  // The snapshot may hold any moment of the video but is compared with its first frame, so the
  // limit leaves room for movement. The face area ends at x = 900, well short of the meter, which
  // starts at 1170.
  EXPECT_LT(mean_difference(received(face_side), first(face_side)), 20.0);
  EXPECT_GT(mean_difference(received(meter), first(meter)), 60.0);
}

// Frame k carries k in binary as 12 black or white columns across its top band.
constexpr int STAMP_BITS = 12;
// 12 columns of 100 pixels take 1200 of the 1280 pixels in a row, so the whole number fits.
constexpr int STAMP_WIDTH = 100;
constexpr int STAMP_HEIGHT = 120;

// The lowest bit is the leftmost column. For 5, binary 101, the columns at x = 0 to 99 and 200 to
// 299 are white and the other ten black.
cv::Mat stamped_frame(int number) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  for (int bit = 0; bit < STAMP_BITS; ++bit) {
    const bool set = (number >> bit) & 1;
    cv::rectangle(frame, cv::Rect(bit * STAMP_WIDTH, 0, STAMP_WIDTH, STAMP_HEIGHT),
                  set ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
  }
  return frame;
}

// Reads one pixel at the centre of each column, away from edges that scaling or compression may
// blur. Positions follow the size received: bit 2 is sampled at (250, 60) in a 1280x720 frame and
// at (125, 30) in a 640x360 one. Offset 1 in a BGRA pixel is green.
int stamp_of(const standin::cmio::PublishedFrame& frame) {
  const double sx = frame.width / 1280.0, sy = frame.height / 720.0;
  int number = 0;
  for (int bit = 0; bit < STAMP_BITS; ++bit) {
    const int x = static_cast<int>((bit * STAMP_WIDTH + STAMP_WIDTH / 2) * sx);
    const int y = static_cast<int>(STAMP_HEIGHT / 2 * sy);
    const std::uint8_t green = frame.bgra[y * frame.bytesPerRow + x * 4 + 1];
    if (green > 128) number |= 1 << bit;
  }
  return number;
}

TEST(CameraSession, DelayFromTheFrameLinkToTheCamera) {
  StandinWorld world;
  WebSocketFrameServer server("127.0.0.1", 0);
  ASSERT_TRUE(server.start());
  world.set("KESTROVIA_WS_PORT", std::to_string(server.listening_port()));
  install_extension(world);
  std::vector<standin::cmio::PublishedCameraInfo> cameras;
  // The assignment inside the condition keeps the list that ended the wait, so front() below is
  // valid.
  ASSERT_TRUE(eventually([&] { return !(cameras = standin::cmio::publishedCameras()).empty(); }));
  standin::cmio::PublishedCameraReader reader(cameras.front());

  std::mutex mutex;
  std::map<int, Clock::time_point> sent;
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    auto next = Clock::now();
    // Numbers start at 1 because the reading loop discards 0, and stop at 4095, the largest that
    // 12 bits hold. At 15 per second that lasts about 273 s, far beyond the 8 s of reading.
    for (int number = 1; sending && number < (1 << STAMP_BITS); ++number) {
      {
        std::lock_guard lock(mutex);
        // Stored before the frame is sent, so a number read from the camera already has its time.
        // The delay therefore includes drawing the stamp and the send_frame call.
        sent[number] = Clock::now();
      }
      server.send_frame(stamped_frame(number));
      // Steps from the previous due time, not from now, so time spent sending does not slow the
      // rate.
      next += std::chrono::microseconds(1'000'000 / 15);
      std::this_thread::sleep_until(next);
    }
  });

  std::map<int, double> delay_ms;
  Clock::time_point first_seen{}, last_seen{};
  const auto end = Clock::now() + std::chrono::seconds(8);
  standin::cmio::PublishedFrame frame;
  int previous = 0;
  bool in_order = true;
  while (Clock::now() < end) {
    if (reader.readNext(frame, std::chrono::milliseconds(200)) != standin::cmio::PublishedCameraReader::Result::frame) {
      continue;
    }
    // Taken before decoding the stamp and waiting for the mutex, so neither adds to the delay.
    const auto now = Clock::now();
    const int number = stamp_of(frame);
    std::lock_guard lock(mutex);
    // Only the first sight of a number counts. Repeats of a frame, and pictures whose stamp reads
    // 0 or a number not yet sent, are passed over.
    if (number == 0 || !sent.contains(number) || delay_ms.contains(number)) continue;
    in_order = in_order && number > previous;
    previous = number;
    if (delay_ms.empty()) first_seen = now;
    last_seen = now;
    delay_ms[number] = std::chrono::duration<double, std::milli>(now - sent[number]).count();
  }
  sending = false;
  // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the program.
  sender.join();

  ASSERT_GE(delay_ms.size(), 30u);
  EXPECT_TRUE(in_order);
  std::vector<double> delays;
  for (const auto& [number, delay] : delay_ms) delays.push_back(delay);
  std::sort(delays.begin(), delays.end());
  // n frames span n - 1 intervals, so 30 frames are divided as 29.
  const double fps = (delays.size() - 1) / std::chrono::duration<double>(last_seen - first_seen).count();
  std::cout << "link to camera: " << delays.size() << " distinct frames, " << fps << " fps, delay median "
            << delays[delays.size() / 2] << " ms, p95 " << delays[delays.size() * 95 / 100] << " ms, max "
            << delays.back() << " ms" << std::endl;
}

}  // namespace
}  // namespace kestrovia::virtualcam_testing
