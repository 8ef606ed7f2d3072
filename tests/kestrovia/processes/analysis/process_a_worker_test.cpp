// The analysis worker in a real worker process (this test program started again), fed the
// face-video fixture at the capture rate.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/processes/analysis/process_a_worker.h"
#include "kestrovia/processes/worker_base.h"
#include "pulse_video.h"

namespace kestrovia {
namespace {

using ::testing::HasSubstr;

// The directory is created once per process, on the first call; the function-local static then
// returns the same path to both tests and the helpers.
const std::filesystem::path& out_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "process_a_worker";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes the pulse video, reads it back and keeps every frame in memory at a third of its size.
// Integer division sets the size: a 1280x720 frame becomes 426x240, which the first test expects
// in the display image. The process id in the file name keeps parallel runs from overwriting each
// other's video.
std::vector<cv::Mat> fixture_frames(double seconds) {
  pulse_video::Options options;
  options.output = (out_dir() / ("worker_" + std::to_string(::getpid()) + ".avi")).string();
  options.duration_sec = seconds;
  pulse_video::write_video(options);
  cv::VideoCapture cap(options.output);
  std::vector<cv::Mat> frames;
  for (cv::Mat f; cap.read(f);) {
    // Declared inside the loop because cv::Mat copies share pixels: one reused buffer of unchanged
    // size would leave every stored frame showing the last picture.
    cv::Mat small;
    cv::resize(f, small, cv::Size(f.cols / 3, f.rows / 3), 0, 0, cv::INTER_LINEAR);
    frames.push_back(small);
  }
  return frames;
}

// The worker's standard output and error go to files while it is started.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& name)
      : out_path_(out_dir() / (name + "_" + std::to_string(::getpid()) + ".out")),
        err_path_(out_dir() / (name + "_" + std::to_string(::getpid()) + ".err")) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates are taken first, since freopen closes the original streams and restore() would
    // have nothing to go back to.
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    EXPECT_NE(std::freopen(out_path_.c_str(), "w", stdout), nullptr);
    EXPECT_NE(std::freopen(err_path_.c_str(), "w", stderr), nullptr);
  }
  // Restores this process's streams (the started worker keeps the files).
  void restore() {
    // -1 marks streams already restored, so the destructor does nothing after an explicit
    // restore().
    if (saved_out_ < 0) return;
    // Text still buffered has to reach the capture file before dup2 points the descriptor back at
    // the original output.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  ~CapturedOutput() { restore(); }
  // Reads the whole file anew on each call; the tests call it only after the worker has ended,
  // when its output is complete.
  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

// What the test and the worker share. Declared before the worker in each test, it is destroyed
// after it.
struct Session {
  CountedQueue<CaptureFrameMessage> input{0};
  CountedQueue<AnalysisMessage> output{10};
  interprocess::Event pause = interprocess::Event::create();
  interprocess::Event stop = interprocess::Event::create();
  TelemetryQueue telemetry{100};
};

// Collects records until a get finds the queue empty for the whole wait of 0.5. The tests call it
// once the worker has ended, so no later record can be missed.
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

TEST(ProcessAWorkerProcess, AnalysesTheFixtureAndStopsWhileWaitingForFrames) {
  const auto frames = fixture_frames(8.0);
  // Must stop the test here: with no frames, the modulo in the feeding loop would divide by zero.
  ASSERT_GE(frames.size(), 100u);
  Session s;
  FaceLightProfile brio{"brio", 50.0, 70.0, 150.0};
  ProcessAWorker worker(s.input, s.output, s.pause, s.stop, s.telemetry, brio);
  CapturedOutput captured("run");
  worker.start();
  captured.restore();

  // Fed at the capture rate, as the capture stage does; the messages are taken as they come.
  std::vector<AnalysisMessage> messages;
  const auto drain_output = [&] {
    for (;;) {
      try {
        messages.push_back(s.output.get(false));
      } catch (const interprocess::Empty&) {
        return;
      }
    }
  };
  // However long the model takes to load on a busy machine (frames queued meanwhile are
  // dropped in the settle time), feeding goes on until enough frames were answered.
  const size_t wanted = 110;
  // One deadline covers both loops below, so a stuck worker ends in the failed message count
  // further down instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // The video is replayed as often as needed: with 120 frames, k = 125 sends frame 5 again.
  for (size_t k = 0; messages.size() < wanted && std::chrono::steady_clock::now() < deadline; ++k) {
    if (k == 30 || k == 31) {
      // A message a killed writer left half-written, during priming: dropped, not fatal.
      s.input.queue().channel().send_raw_for_test({12, 0, 0});
    }
    s.input.put(CaptureFrameMessage{true, frames[k % frames.size()]});
    // 66 ms between frames is about 15 a second, the rate expected in each message's fps.
    std::this_thread::sleep_for(std::chrono::milliseconds(66));
    drain_output();
  }
  // The last frames put are answered too, then the input stays empty.
  while (s.input.qsize() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain_output();
  }
  // An empty input only shows that the last frame was taken, so its answer gets time to arrive
  // before the final drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  drain_output();

  s.stop.set();  // the input is empty: the worker sees the stop while it waits
  worker.join(60.0);
  ASSERT_FALSE(worker.is_alive());
  EXPECT_EQ(worker.exitcode(), 0);

  const std::string out = captured.out();
  EXPECT_THAT(out, HasSubstr("stable_face_frames=5/5"));
  EXPECT_THAT(out, HasSubstr("ProcessAWorker.run() - Face red channel: "));
  EXPECT_THAT(out, HasSubstr("(brio profile, ok band 70-150)"));
  EXPECT_THAT(out, HasSubstr("PulseDiag | frames="));
  EXPECT_THAT(out, HasSubstr("ProcessAWorker.run() - ProcessA ending...\nProcessAWorker.run() - ProcessA ended.\n"));
  // Two damaged messages were sent in successive passes, yet only the first may be reported.
  EXPECT_THAT(captured.err(), HasSubstr("ProcessAWorker.run() - damaged frame message dropped (1 since last report, "
                                        "1 in all): "));
  EXPECT_THAT(captured.err(), ::testing::Not(HasSubstr("2 in all")));  // rate-limited

  ASSERT_GE(messages.size(), wanted);
  int one_face = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const AnalysisMessage& m = messages[i];
    if (m.phys.face_count == Whole(1)) ++one_face;
    EXPECT_EQ(m.fps, 15);
    // 75 samples are 5 seconds at 15 frames a second. The window may still be filling in early
    // messages, but must be full in the last.
    EXPECT_EQ(m.ibi_winsize, 75);
    EXPECT_EQ(m.display.camera.size(), cv::Size(426, 240));
    EXPECT_LE(m.ibi_win.size(), 75u);
    if (i > 0) {
      EXPECT_GT(m.phys.time, messages[i - 1].phys.time);
    }
  }
  // The cast rounds down: of 110 messages, 104 must show exactly one face.
  EXPECT_GE(one_face, static_cast<int>(0.95 * messages.size()));
  EXPECT_EQ(messages.back().ibi_win.size(), 75u);
  EXPECT_FALSE(messages.back().phys.bad_face);
  // NaN compares unequal even to itself, so an equality check could not test this.
  EXPECT_TRUE(std::isnan(messages.back().phys.rsa_mag));

  const auto records = drain(s.telemetry);
  std::vector<std::string> keys;
  for (const auto& r : records) {
    // Only the first ProcessA record is taken; the comparison below also fixes the order of its
    // keys.
    if (r.component == "ProcessA" && keys.empty()) {
      for (const auto& [k, v] : r.stats) keys.push_back(k);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"input_fps", "output_fps", "face_hit_rate", "face_miss_rate", "input_q",
                                            "output_q", "ibi_fill", "ibi_target"}));
}

// The variable is set only around start(), so the worker process inherits the bad path while later
// code in this process does not see it. The same reason must appear in the error output and as the
// single telemetry record.
TEST(ProcessAWorkerProcess, AMissingModelIsReportedAndEndsTheStage) {
  Session s;
  const std::string missing = (out_dir() / "no such model.dat").string();
  ::setenv("FACE_LANDMARK_MODEL", missing.c_str(), 1);
  ProcessAWorker worker(s.input, s.output, s.pause, s.stop, s.telemetry);
  CapturedOutput captured("missing_model");
  worker.start();
  captured.restore();
  ::unsetenv("FACE_LANDMARK_MODEL");
  worker.join(60.0);
  ASSERT_FALSE(worker.is_alive());
  EXPECT_EQ(worker.exitcode(), 1);
  EXPECT_THAT(captured.out(), HasSubstr("ProcessAWorker.run() - File exists? False"));
  const std::string reason = "landmark model '" + missing + "' is not an existing regular file";
  EXPECT_THAT(captured.err(), HasSubstr("ProcessAWorker.run() - start-up failed: " + reason));
  const auto records = drain(s.telemetry);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].component, "ProcessA");
  ASSERT_EQ(records[0].stats.size(), 1u);
  EXPECT_EQ(records[0].stats[0].first, "startup_error");
  EXPECT_EQ(std::get<std::string>(records[0].stats[0].second.value), reason);
}

}  // namespace
}  // namespace kestrovia

// This program is both test runner and worker. The worker check comes before GoogleTest starts;
// otherwise a started worker would run the tests itself and start further workers.
int main(int argc, char** argv) {
  static const interprocess::WorkerTable workers = {interprocess::worker_entry<kestrovia::ProcessAWorker>()};
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, workers)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
