// The recording worker's step and both workers' run loops over in-process queue operations:
// flags and counters, the quality copy, session rows, the console summary, failed frames,
// telemetry and the end lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kestrovia/processes/measure/measure_run.h"
#include "kestrovia/processes/recording/recording_run.h"

namespace kestrovia {
namespace {

namespace fs = std::filesystem;

// Queues and events of one stage as plain containers; the stop event is set once the
// input has run dry, so a run ends after its last message.
template <typename In>
struct FakeStage {
  // Holds the messages still to be taken, in order, and an empty entry makes take() throw in place
  // of returning a message.
  std::deque<std::optional<In>> input;  // none: a damaged message
  std::vector<MeasurementMessage> output;
  std::vector<TelemetryStats> published;
  bool released = false;
  int paused_checks = 0;  // pause_set() answers true this many times
  int pause_waits = 0;
  // Wall time in seconds, moved only by take(), so every rate and period a run reports can be
  // worked out exactly from step and the number of messages.
  double clock = 1000.0;
  double step = 0.1;  // wall seconds per message taken

  // The callbacks hold a pointer to this stage, so it has to outlive the StageIo it returns and
  // must not be moved while a run is using it.
  StageIo<In, MeasurementMessage> io() {
    StageIo<In, MeasurementMessage> io;
    io.take = [this](double) -> std::optional<In> {
      if (input.empty()) return std::nullopt;
      std::optional<In> next = std::move(input.front());
      // The entry leaves the queue and the clock moves on before the damaged case throws. Thus a
      // damaged message costs the same time as a good one and is not met again on the next call.
      input.pop_front();
      clock += step;
      if (!next) throw std::runtime_error("damaged message");
      return next;
    };
    io.put = [this](const MeasurementMessage& m, double) {
      output.push_back(m);
      return true;
    };
    // This turns true as soon as the last message has been taken, which is before that message is
    // processed. The tests still count its output, so a run has to finish the message in hand
    // before it obeys the stop.
    io.stop_set = [this] { return input.empty(); };
    // Each true answer uses up one of paused_checks, so a pause ends after a fixed number of
    // questions and not after a time.
    io.pause_set = [this] {
      if (paused_checks == 0) return false;
      --paused_checks;
      return true;
    };
    io.wait_stop = [this](double) {
      ++pause_waits;
      return input.empty();
    };
    io.input_depth = [this] { return static_cast<std::int64_t>(input.size()); };
    // An output depth of none is what the telemetry text shows as output_q=n/a.
    io.output_depth = [] { return std::nullopt; };
    io.publish = [this](TelemetryStats s) { published.push_back(std::move(s)); };
    io.release_queues = [this] { released = true; };
    io.wall = [this] { return clock; };
    return io;
  }
};

// Builds a message with time 1.0 and fps 15.0 whose three flags are set on the measurement record
// only. The display record keeps its defaults, so a display value seen in the output was put there
// by the run.
MeasurementMessage message(bool bad_face = false, bool bad_ibi = false, bool bad_rsa = false) {
  MeasurementMessage m{phys_data_dict::create(1.0, 15.0), display_dict()};
  m.phys.bad_face = bad_face;
  m.phys.bad_ibi = bad_ibi;
  m.phys.bad_rsa = bad_rsa;
  return m;
}

// Gives each test its own temporary folder as the place for session files, and Constants that a
// test may change before it calls run().
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv_recording_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Session files are looked for below this folder by data(), so the variable has to point at
    // the new root before a run starts.
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Set explicitly so that the console summary stays off in the tests that compare output,
    // whatever the platform's default is.
    constants_.IS_MACOS = false;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the stage until its input is empty and returns the console text. The file name and the
  // time stamp "TS" are fixed, which lets tests compare whole lines and open the session file by
  // name.
  std::string run(FakeStage<MeasurementMessage>& stage) {
    std::ostringstream out;
    run_recording(stage.io(), {constants_, out, "kvData_01_02_2026_03_04_05.csv", [](double) { return "TS"; }});
    return out.str();
  }
  fs::path data() const { return root_ / "Quillmere" / "Kestrovia" / "data"; }

  fs::path root_;
  Constants constants_;
};

TEST_F(Recording, FlagsMarkBadDataAndCountPerFlag) {
  FakeStage<MeasurementMessage> stage;
  stage.step = 0.25;
  // The second message is the only one without a flag. The first carries two flags yet counts as
  // one bad frame, while each of its flags goes into its own counter.
  stage.input = {message(true, true, false), message(), message(false, false, true), message(false, true, false)};
  stage.input[1]->phys.pulse_quality_state = "insufficient";
  stage.input[1]->phys.pulse_quality_cause = "noise";
  const std::string out = run(stage);

  ASSERT_EQ(stage.output.size(), 4u);
  const bool bad_data[] = {true, false, true, true};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stage.output[i].display.bad_data, bad_data[i]) << i;
  // The display record starts with no quality state at all, so "warmup" here shows that the
  // measurement record's default was copied across.
  EXPECT_EQ(stage.output[0].display.pulse_quality_state, "warmup");
  EXPECT_EQ(stage.output[0].display.pulse_quality_cause, "");
  EXPECT_EQ(stage.output[1].display.pulse_quality_state, "insufficient");
  EXPECT_EQ(stage.output[1].display.pulse_quality_cause, "noise");
  // One report after the fourth message, 1.0 s after the run began.
  ASSERT_EQ(stage.published.size(), 1u);
  // Four messages in 1.0 s give 4.00 frames per second each way. Face is flagged in the first
  // message, ibi in the first and fourth, rsa in the third, and the second is the insufficient
  // one, hence 1.00, 2.00, 1.00 and 1.00.
  EXPECT_EQ(format_runtime_telemetry_stats(stage.published[0]),
            "input_fps=4.00 output_fps=4.00 bad_face_fps=1.00 bad_ibi_fps=2.00 bad_rsa_fps=1.00 "
            "insufficient_quality_fps=1.00 input_q=0 output_q=n/a");
  EXPECT_FALSE(fs::exists(data() / "kvData_01_02_2026_03_04_05.csv")) << "logging is off";
  EXPECT_TRUE(stage.released);
  EXPECT_EQ(out,
            "ProcessCWorker.run() - Starting ProcessC\nProcessCWorker.run() - ProcessC ending...\n"
            "ProcessCWorker.run() - ProcessC ended.\n");
}

TEST_F(Recording, SessionRowsAndAnUnwritableRowSwitchesLoggingOff) {
  constants_.ENABLE_SESSION_LOGGING = true;
  FakeStage<MeasurementMessage> stage;
  stage.input = {message(), message()};
  run(stage);
  std::ifstream in(data() / "kvData_01_02_2026_03_04_05.csv");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 3) << "header and two rows";

  // A file standing where the data folder belongs: the first row fails, logging stops with
  // one line, and every frame is still handed on.
  fs::remove_all(root_ / "Quillmere");
  fs::create_directories(root_ / "Quillmere" / "Kestrovia");
  std::ofstream(data()) << "not a folder";
  FakeStage<MeasurementMessage> blocked;
  blocked.input = {message(), message(), message()};
  const std::string out = run(blocked);
  EXPECT_EQ(blocked.output.size(), 3u);
  std::size_t first = out.find("ProcessCWorker.run() - session logging stopped: cannot write ");
  EXPECT_NE(first, std::string::npos) << out;
  // The phrase begins 23 characters into the first report, so a search from 40 starts inside that
  // phrase and can only match a second report.
  EXPECT_EQ(out.find("session logging stopped", first + 40), std::string::npos) << "one line only";
}

TEST_F(Recording, MacosSummaryAveragesEachSecondLeavingNanOut) {
  constants_.IS_MACOS = true;
  FakeStage<MeasurementMessage> stage;
  stage.step = 0.4;
  for (int i = 0; i < 7; ++i) {
    MeasurementMessage m = message();
    m.phys.fps = 10.0 + i;
    m.phys.pulse_wave = 1.0;
    m.phys.hr = std::nan("");
    // The first four messages have a value of 7 and the last three have none. The first line can
    // therefore show 7.000 and the second nan, while hr is missing throughout and shows nan in
    // both.
    m.phys.rsa_mag = i < 4 ? 7.0 : std::nan("");
    stage.input.push_back(m);
  }
  const std::string out = run(stage);
  // First line with the 4th message (1.2 s after the 1st): 4 values; the next averages 3.
  const std::string first = "TS | FPS: 11.50 | PULSE: 1.000 | HR: nan | RSA: 7.000\n---\n";
  // The values start afresh after each line: messages five to seven have fps 14, 15 and 16, which
  // average 15.00. The seventh comes 1.2 s after the fourth, so a second has passed again.
  const std::string second = "TS | FPS: 15.00 | PULSE: 1.000 | HR: nan | RSA: nan\n---\n";
  EXPECT_NE(out.find(first + second), std::string::npos) << out;

  constants_.IS_MACOS = false;
  FakeStage<MeasurementMessage> other;
  other.input = stage.input;
  for (int i = 0; i < 7; ++i) other.input.push_back(message());
  EXPECT_EQ(run(other).find("FPS:"), std::string::npos);
}

TEST_F(Recording, PauseIsAnnouncedOnceAndWaitsInBoundedSteps) {
  FakeStage<MeasurementMessage> stage;
  stage.paused_checks = 4;
  stage.input = {message(), message()};
  const std::string out = run(stage);
  EXPECT_EQ(stage.output.size(), 2u) << "the messages flow once the pause ends";
  EXPECT_NE(out.find("ProcessCWorker.run() - ProcessC is paused\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("is paused", out.find("is paused") + 1), std::string::npos) << "one line per pause";
  // Four paused answers lead to three waits, because one of the answers is used by a check that no
  // wait follows.
  EXPECT_EQ(stage.pause_waits, 3);
}

TEST_F(Recording, DamagedMessagesAreCountedReportedAndSkipped) {
  FakeStage<MeasurementMessage> stage;
  stage.step = 0.01;
  // The two damaged entries are taken 0.01 s apart, so the second failure comes too soon after the
  // first report to get a line of its own.
  stage.input = {message(), std::nullopt, std::nullopt, message()};
  const std::string out = run(stage);
  EXPECT_EQ(stage.output.size(), 2u);
  EXPECT_NE(out.find("ProcessCWorker.run() - frame failed (1 so far): damaged message"), std::string::npos) << out;
  EXPECT_EQ(out.find("(2 so far)"), std::string::npos) << "reports are rate-limited";
}

// The input message for run_measure, with a window of 75 samples to match ibi_winsize, so the
// window counts as full from the first frame.
struct AnalysisInput {
  phys_data_dict phys;
  display_dict display;
  std::vector<double> ibi_win;
  int ibi_winsize = 75;
};

TEST(MeasureRun, FailedFrameIsFlaggedAndHandedOnAndTheWorkerGoesOn) {
  Constants constants;
  constants.PULSE_QUALITY_ENABLED = false;
  int calls = 0;
  // Everything but get_ibi is the standard set, so the one failure in this run comes from a known
  // place, the second call.
  MeasureFunctions functions = MeasureFunctions::standard();
  functions.get_ibi = [&calls](std::span<const double>, double) -> IbiResult {
    if (++calls == 2) throw std::runtime_error("spectrum failed");
    return {800.0, 75.0, 1.0, 0.1};
  };
  FakeStage<AnalysisInput> stage;
  for (int i = 0; i < 4; ++i) {
    AnalysisInput in{phys_data_dict::create(i / 15.0, 15.0), display_dict(), std::vector<double>(75, 1.0), 75};
    stage.input.push_back(in);
  }
  std::ostringstream out;
  run_measure(stage.io(), MeasureSetup{constants, out, [] { return 0.5; }, functions, [] { return "TS"; }});

  ASSERT_EQ(stage.output.size(), 4u);
  EXPECT_FALSE(stage.output[0].phys.bad_ibi);
  EXPECT_TRUE(stage.output[1].phys.bad_ibi && stage.output[1].phys.bad_rsa) << "a failed frame is flagged";
  EXPECT_DOUBLE_EQ(stage.output[3].phys.ibi, 800.0);
  // Four frames went in and the second failed before it could add a value, so the fill is 3.
  EXPECT_EQ(stage.output[3].display.rsa_fill, 3);
  EXPECT_NE(out.str().find("ProcessBWorker.run() - frame failed (1 so far): spectrum failed"), std::string::npos);
  EXPECT_TRUE(stage.released);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("ProcessBWorker.run() - Starting ProcessB...\n"
                               "ProcessBWorker.run() - Getting Sav-Gol Coefficients\n"
                               "ProcessBWorker.run() - RSA reliability monitor active"))
      << text;
  EXPECT_TRUE(text.ends_with("ProcessBWorker.run() - ProcessB ending...\n"
                             "ProcessBWorker.run() - RSAQualitySummary | evaluated=0.0s mean_score=nan "
                             "reliable=0.0% doubtful=0.0% unreliable=0.0% final=warmup\n"
                             "ProcessBWorker.run() - ProcessB ended.\n"))
      << text;
  ASSERT_EQ(stage.published.size(), 0u) << "0.4 s of messages is less than one telemetry period";
}

}  // namespace
}  // namespace kestrovia
