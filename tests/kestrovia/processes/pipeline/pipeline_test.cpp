// The analysis, measure and recording workers as real processes (this test program started
// again as each), with the session's queues between them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/processes/analysis/process_a_worker.h"
#include "kestrovia/processes/measure/process_b_worker.h"
#include "kestrovia/processes/recording/process_c_worker.h"
#include "kestrovia/processes/worker_base.h"
#include "pulse_video.h"

namespace kestrovia {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The directory is created on the first call only; later calls return the same path.
const fs::path& out_dir() {
  static const auto dir = [] {
    auto d = fs::path(KESTROVIA_BINARY_DIR) / "test_output" / "pipeline";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Standard output of the workers started while it is alive goes to a file.
class CapturedOutput {
 public:
  // Keeps a copy of the old descriptor in saved_ and reopens stdout on the file. Workers started
  // now inherit the file and go on writing to it after restore() has given this process its own
  // output back. The process id in the name keeps runs at the same time apart.
  explicit CapturedOutput(const std::string& name)
      : path_(out_dir() / (name + "_" + std::to_string(::getpid()) + ".out")) {
    // Without this flush, text buffered earlier could end up in the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_NE(std::freopen(path_.c_str(), "w", stdout), nullptr);
  }
  void restore() {
    // The tests call restore() themselves and the destructor calls it again; -1 turns the second
    // call into a no-op.
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  ~CapturedOutput() { restore(); }
  // Reads the file afresh on each call, so the text is complete only after the workers writing to
  // it have been joined.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// Data flows from p0_a through the analysis worker to pa_b, through the measure worker to pb_c,
// and through the recording worker to pc_display. The last three queues hold 10 messages each, so
// a test that stops reading pc_display soon blocks the stages before it. Each test declares the
// session before its workers, so it outlives them.
struct Session {
  CountedQueue<CaptureFrameMessage> p0_a{0};
  CountedQueue<AnalysisMessage> pa_b{10};
  CountedQueue<MeasurementMessage> pb_c{10};
  CountedQueue<MeasurementMessage> pc_display{10};
  interprocess::Event pause = interprocess::Event::create();
  interprocess::Event stop = interprocess::Event::create();
  TelemetryQueue telemetry{100};
};

// A frame's analysis message with a 1.2 Hz pulse, as the analysis stage sends it.
AnalysisMessage analysis_message(int frame) {
  AnalysisMessage m;
  m.phys = phys_data_dict::create(frame / 15.0, 15.0);
  m.phys.pulse_wave = 1.0 + 0.01 * std::sin(2 * std::numbers::pi * 1.2 * frame / 15.0);
  m.phys.face_count = 1;
  m.fps = 15;
  m.ibi_winsize = 75;
  // The window is newest first and holds at most 75 samples: frame 10 carries 11, and frame 74 is
  // the first with all 75.
  for (int k = frame; k >= 0 && k > frame - 75; --k) {
    m.ibi_win.push_back(1.0 + 0.01 * std::sin(2 * std::numbers::pi * 1.2 * k / 15.0));
  }
  return m;
}

// Turns the Empty exception into nullopt so that loops can poll; a timeout of 0.0 does not wait
// for a message.
std::optional<MeasurementMessage> take(CountedQueue<MeasurementMessage>& q, double timeout) {
  try {
    return q.get(true, timeout);
  } catch (const interprocess::Empty&) {
    return std::nullopt;
  }
}

// Returns once no record has come for 0.5 s, so the workers should have ended first: one that
// reports more often would keep it going.
std::vector<TelemetryRecord> drain(TelemetryQueue& q) {
  std::vector<TelemetryRecord> records;
  for (;;) {
    try {
      records.push_back(q.get(true, 0.5));
    } catch (const interprocess::Empty&) {
      return records;
    }
  }
}

// Takes the keys from the component's first record only. With no such record the list is empty,
// and the comparison in the test fails.
std::vector<std::string> keys_of(const std::vector<TelemetryRecord>& records, const std::string& component) {
  for (const auto& r : records) {
    if (r.component != component) continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.stats) keys.push_back(k);
    return keys;
  }
  return {};
}

TEST(Pipeline, MeasureAndRecordingWorkersHandOnInOrderAndEndOnStop) {
  Session s;
  ProcessBWorker measure(s.pa_b, s.pb_c, s.pause, s.stop, s.telemetry);
  ProcessCWorker recording(s.pb_c, s.pc_display, s.pause, s.stop, "kvData_unused.csv", s.telemetry);
  CapturedOutput captured("b_c");
  measure.start();
  recording.start();
  captured.restore();

  // 200 frames: the pulse window is full from the 75th on. Fed and taken as they flow, so
  // the bounded queues never hold more than they can, paced to span a few telemetry periods.
  const int frames = 200;
  std::vector<MeasurementMessage> received;
  int put = 0;
  // A stuck worker then ends in a failed size check, not in a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received.size() < static_cast<std::size_t>(frames) && std::chrono::steady_clock::now() < deadline) {
    if (put < frames) {
      try {
        s.pa_b.put(analysis_message(put), true, 0.05);
        // Counted only after a put that went through. On Full the same frame is tried again, so
        // none is skipped and the exact times checked below hold.
        ++put;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      } catch (const interprocess::Full&) {
      }
    }
    // While input remains, the take does not wait, which keeps the feeding pace; after the last
    // put it waits up to 0.25 s so the loop does not spin.
    if (auto m = take(s.pc_display, put < frames ? 0.0 : 0.25)) received.push_back(std::move(*m));
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_DOUBLE_EQ(received[i].phys.time, i / 15.0) << "in order, none lost";
    // Frame 73 carries 74 samples and gives 0, frame 74 has the first full window and gives 1, and
    // frame 199 gives 126.
    EXPECT_EQ(received[i].display.rsa_fill, std::max(0, i - 73));
    EXPECT_EQ(received[i].display.pulse_quality_state, "warmup");
  }
  EXPECT_TRUE(std::isnan(received[73].phys.hr));
  // 1.2 beats a second are 72 a minute, and 1000 / 1.2 gives the interval of about 833 ms.
  EXPECT_NEAR(received[frames - 1].phys.hr, 72.0, 3.0) << "the 1.2 Hz pulse";
  EXPECT_NEAR(received[frames - 1].phys.ibi, 833.0, 40.0);

  // Both are idle, waiting for input: the stop ends them within the runner's join time.
  s.stop.set();
  measure.join(Constants::get().WORKER_JOIN_TIMEOUT_SEC * 5);
  recording.join(Constants::get().WORKER_JOIN_TIMEOUT_SEC * 5);
  // join() also returns when its time runs out, so this check comes before the exit codes and the
  // captured text are read.
  ASSERT_FALSE(measure.is_alive());
  ASSERT_FALSE(recording.is_alive());
  EXPECT_EQ(measure.exitcode(), 0);
  EXPECT_EQ(recording.exitcode(), 0);
  const std::string out = captured.text();
  EXPECT_THAT(out, HasSubstr("ProcessBWorker.run() - ProcessB ending...\n"));
  EXPECT_THAT(out, HasSubstr("ProcessBWorker.run() - QualitySummary | evaluated="));
  EXPECT_THAT(out, HasSubstr("ProcessBWorker.run() - ProcessB ended.\n"));
  EXPECT_THAT(out, HasSubstr("ProcessCWorker.run() - ProcessC ending...\nProcessCWorker.run() - ProcessC ended.\n"));

  const auto records = drain(s.telemetry);
  EXPECT_EQ(keys_of(records, "ProcessB"),
            (std::vector<std::string>{"input_fps", "output_fps", "ibi_fps", "rsa_fps", "input_q", "output_q",
                                      "rsa_fill", "rsa_target", "baseline_fill", "baseline_target", "rsa_base",
                                      "rsa_sd"}));
  EXPECT_EQ(keys_of(records, "ProcessC"),
            (std::vector<std::string>{"input_fps", "output_fps", "bad_face_fps", "bad_ibi_fps", "bad_rsa_fps",
                                      "insufficient_quality_fps", "input_q", "output_q"}));
}

TEST(Pipeline, AKilledMeasureWorkerDoesNotHangTheRecordingWorker) {
  Session s;
  ProcessBWorker measure(s.pa_b, s.pb_c, s.pause, s.stop, s.telemetry);
  ProcessCWorker recording(s.pb_c, s.pc_display, s.pause, s.stop, "kvData_unused.csv", s.telemetry);
  CapturedOutput captured("killed");
  measure.start();
  recording.start();
  captured.restore();
  for (int i = 0; i < 5; ++i) s.pa_b.put(analysis_message(i));
  // Five messages pass through both workers first, which proves that they are running before one
  // is killed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(take(s.pc_display, 60.0)) << i;

  // The display stops reading and the measure worker dies mid-stream.
  for (int i = 5; i < 40; ++i) {
    // These 35 messages meet three queues of 10 with nobody reading the last, so a put may time
    // out. A dropped message does not matter here.
    try {
      s.pa_b.put(analysis_message(i), true, 0.05);
    } catch (const interprocess::Full&) {
    }
  }
  measure.kill();
  measure.join(30.0);
  // A process ended by a signal reports the negated signal number, which tells the kill from a
  // normal return.
  EXPECT_EQ(measure.exitcode(), -SIGKILL);

  // The recording worker, blocked at its full output queue, still sees the stop.
  s.stop.set();
  recording.join(Constants::get().WORKER_JOIN_TIMEOUT_SEC * 5);
  ASSERT_FALSE(recording.is_alive());
  EXPECT_EQ(recording.exitcode(), 0);
  EXPECT_THAT(captured.text(), HasSubstr("ProcessCWorker.run() - ProcessC ended.\n"));
}

std::vector<cv::Mat> fixture_frames(double seconds) {
  pulse_video::Options options;
  options.output = (out_dir() / ("fixture_" + std::to_string(::getpid()) + ".avi")).string();
  options.duration_sec = seconds;
  pulse_video::write_video(options);
  cv::VideoCapture cap(options.output);
  std::vector<cv::Mat> frames;
  for (cv::Mat f; cap.read(f);) {
    // Declared inside the loop so that each frame gets its own pixels. Copies of a cv::Mat share
    // their data, and resizing into a reused one would overwrite the frames already stored.
    cv::Mat small;
    cv::resize(f, small, cv::Size(f.cols / 3, f.rows / 3), 0, 0, cv::INTER_LINEAR);
    frames.push_back(small);
  }
  return frames;
}

TEST(Pipeline, FixtureVideoThroughAnalysisMeasureAndRecording) {
  const auto frames = fixture_frames(8.0);
  ASSERT_GE(frames.size(), 100u);
  Session s;
  ProcessAWorker analysis(s.p0_a, s.pa_b, s.pause, s.stop, s.telemetry);
  ProcessBWorker measure(s.pa_b, s.pb_c, s.pause, s.stop, s.telemetry);
  ProcessCWorker recording(s.pb_c, s.pc_display, s.pause, s.stop, "kvData_unused.csv", s.telemetry);
  CapturedOutput captured("a_b_c");
  analysis.start();
  measure.start();
  recording.start();
  captured.restore();

  // Fed at the capture rate until enough measured frames have come through (the model may
  // take a while to load on a busy machine).
  std::vector<MeasurementMessage> received;
  // More than the 75 samples of a full pulse window, because the checks on the last message need
  // interval updates to have run.
  const std::size_t wanted = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (std::size_t k = 0; received.size() < wanted && std::chrono::steady_clock::now() < deadline; ++k) {
    // The clip lasts only 8 seconds, so it is repeated for as long as frames are needed.
    s.p0_a.put(CaptureFrameMessage{true, frames[k % frames.size()]});
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
    while (auto m = take(s.pc_display, 0.0)) received.push_back(std::move(*m));
  }
  // Lets the frames still queued pass through before the stop. The output has to be emptied
  // meanwhile: once it is full, the stages block back to p0_a and its size would not reach 0.
  while (s.p0_a.qsize() > 0 && std::chrono::steady_clock::now() < deadline) {
    while (auto m = take(s.pc_display, 0.05)) received.push_back(std::move(*m));
  }
  while (auto m = take(s.pc_display, 1.0)) received.push_back(std::move(*m));

  s.stop.set();
  for (interprocess::Process* p : std::initializer_list<interprocess::Process*>{&analysis, &measure, &recording}) {
    p->join(Constants::get().WORKER_JOIN_TIMEOUT_SEC * 5);
    ASSERT_FALSE(p->is_alive()) << p->worker_class_name() << " did not end on stop";
    EXPECT_EQ(p->exitcode(), 0) << p->worker_class_name();
  }

  ASSERT_GE(received.size(), wanted);
  for (std::size_t i = 1; i < received.size(); ++i) {
    // Strictly rising times rule out a repeated or overtaken message; the exact times are not
    // checked here.
    ASSERT_GT(received[i].phys.time, received[i - 1].phys.time) << "measurements in order";
  }
  const MeasurementMessage& last = received.back();
  EXPECT_EQ(last.display.camera.size(), cv::Size(426, 240));
  EXPECT_GT(last.display.rsa_fill, 0) << "IBI updates ran once the pulse window filled";
  EXPECT_TRUE(std::isfinite(last.phys.ibi));
  // The range from 450 to 1430 ms is wide, about 133 down to 42 beats a minute.
  EXPECT_GE(last.phys.ibi, 450.0);
  EXPECT_LT(last.phys.ibi, 1430.0);
  const std::string out = captured.text();
  for (const char* line : {"ProcessAWorker.run() - ProcessA ended.", "ProcessBWorker.run() - ProcessB ended.",
                           "ProcessCWorker.run() - ProcessC ended."}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

}  // namespace
}  // namespace kestrovia

// The same program is both the test runner and each worker. When started as a worker,
// run_worker_if_requested runs it and returns its exit code; otherwise it returns nothing and the
// tests follow. It must come before the test framework, or a worker process would run the tests
// and start workers of its own. A worker class used in a test needs its entry in this table.
int main(int argc, char** argv) {
  static const interprocess::WorkerTable workers = {interprocess::worker_entry<kestrovia::ProcessAWorker>(),
                                                    interprocess::worker_entry<kestrovia::ProcessBWorker>(),
                                                    interprocess::worker_entry<kestrovia::ProcessCWorker>()};
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, workers)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
