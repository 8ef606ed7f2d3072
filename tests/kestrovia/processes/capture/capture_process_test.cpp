// The capture worker as a real process reading the face video through the camera stand-in:
// the macOS persona (MacCamera, paced at CAM_FPS) and the Windows persona (OpenCV capture,
// every camera frame to the display, CAM_FPS to the analysis).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrovia/processes/capture/process0_worker.h"
#include "kestrovia/processes/worker_base.h"
#include "pulse_video.h"

namespace {

using kestrovia::CaptureFrameMessage;
using kestrovia::Process0Worker;
using kestrovia::TelemetryRecord;

// The lambda runs on the first call only, so the 4-second, 30 fps clip is written once and later
// calls return the stored path.
const std::string& fixture_video() {
  static const std::string path = [] {
    const std::string dir = std::string(KESTROVIA_BINARY_DIR) + "/test_output/capture_process";
    std::filesystem::create_directories(dir);
    pulse_video::Options options;
    options.output = dir + "/face_30fps.avi";
    options.duration_sec = 4.0;
    options.fps = 30.0;
    pulse_video::write_video(options);
    return options.output;
  }();
  return path;
}

// A missing key adds a non-fatal failure and returns 0, so the test goes on to its other checks. A
// key that is present must hold a double, or std::get throws.
double stat(const TelemetryRecord& record, const std::string& key) {
  for (const auto& [name, value] : record.stats) {
    if (name == key) return std::get<double>(value.value);
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

struct Persona {
  const char* system;
  kestrovia::CameraSource source;
  std::size_t direct_maxsize;
  double direct_per_pipeline;  // display frames per analysis frame
};

TEST(CaptureProcess, FaceVideoReachesBothQueuesAtTheirRates) {
  const std::string video = fixture_video();
  for (const Persona& p : {Persona{"Darwin", std::string("face-video"), 2, 1.0},
                           Persona{"Windows", 0LL, 0, 2.0}}) {
    SCOPED_TRACE(p.system);
    ::setenv("KESTROVIA_STANDIN_SYSTEM", p.system, 1);
    ::setenv("KESTROVIA_STANDIN_CAMERAS", ("name=Face Video,uid=face-video,source=file:" + video).c_str(), 1);
    ::setenv("KESTROVIA_CAPTURE_BACKEND", "dshow", 1);
    Process0Worker worker(kestrovia::DirectFrameQueue(p.direct_maxsize), kestrovia::CaptureOutputQueue(0),
                          interprocess::Event::create(), interprocess::Event::create(), p.source,
                          kestrovia::TelemetryQueue(100));
    // Started only once the three variables are set, because the worker process takes its
    // environment from this one. The last argument of setenv is 1, so the second persona
    // overwrites the first one's values.
    worker.start();

    // Read both queues as the display loop and the analysis worker do, until five
    // "Process0" records after the first have arrived.
    std::vector<TelemetryRecord> records;
    std::size_t analysed = 0;
    std::size_t displayed = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // If the records never come, the loop ends after 120 real seconds and the size check below
    // fails.
    while (records.size() < 6 && std::chrono::steady_clock::now() < give_up) {
      try {
        // This is the only wait in a pass, at most 0.05 s. The other two queues are then drained
        // without blocking until they throw Empty, which is the normal way out.
        const CaptureFrameMessage m = worker.output_queue.get(true, 0.05);
        ASSERT_TRUE(m.ret);
        // A third of the camera size in whole pixels: 1280 / 3 = 426 and 720 / 3 = 240.
        ASSERT_EQ(m.frame.size(), cv::Size(426, 240));
        ++analysed;
      } catch (const interprocess::Empty&) {
      }
      try {
        while (true) {
          const CaptureFrameMessage m = worker.direct_frame_queue.get(false);
          ASSERT_TRUE(m.ret) << "the camera could not be used";
          ASSERT_EQ(m.frame.size(), cv::Size(1280, 720));
          ++displayed;
        }
      } catch (const interprocess::Empty&) {
      }
      try {
        while (true) {
          TelemetryRecord r = worker.telemetry_queue.get(false);
          if (r.component == "Process0") records.push_back(std::move(r));
        }
      } catch (const interprocess::Empty&) {
      }
    }
    worker.stop_event.set();
    worker.join(60.0);
    EXPECT_EQ(worker.exitcode(), 0);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_GT(analysed, 40u);
    EXPECT_GT(displayed, 40u);

    // The first window includes the camera opening; the later ones show the rates.
    for (std::size_t i = 1; i < records.size(); ++i) {
      const double pipeline = stat(records[i], "pipeline_fps");
      const double direct = stat(records[i], "direct_fps");
      EXPECT_LE(pipeline, 15.0 * 1.1);
      EXPECT_GT(pipeline, 15.0 * 0.5);
      // With the analysis at 15 a second, Windows must show 30 display frames a second and macOS
      // 15, each within 3.75.
      EXPECT_NEAR(direct, pipeline * p.direct_per_pipeline, pipeline * 0.25);
      EXPECT_NEAR(stat(records[i], "capture_fps"), direct, 0.01);
      EXPECT_EQ(stat(records[i], "pipeline_drop_fps"), 0.0);
    }
  }
  ::unsetenv("KESTROVIA_STANDIN_SYSTEM");
  ::unsetenv("KESTROVIA_STANDIN_CAMERAS");
  ::unsetenv("KESTROVIA_CAPTURE_BACKEND");
}

}  // namespace

int main(int argc, char** argv) {
  static const interprocess::WorkerTable workers = {interprocess::worker_entry<Process0Worker>()};
  // This executable is also the worker's program. When it was started as a worker, a code comes
  // back and main returns it before any test is set up, so a worker never runs the tests itself.
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, workers)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
