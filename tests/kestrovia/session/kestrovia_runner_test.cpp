// The session runner against scripted parts: start-up lines per platform, the pass loop,
// every way a session ends, and the order of the shutdown.
#include "kestrovia/kestrovia.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "kestrovia/session/platform_outputs.h"

namespace kestrovia {
namespace {

using Log = std::vector<std::string>;

// What the pipeline counted; it outlives the session's pipeline.
struct Counters {
  // Goes up just when a take hands over a measurement, so polls of an empty queue leave it alone.
  int measurements_taken = 0;
  // Includes the pass that finds the script empty: five scripted passes followed by a stop give 6.
  int passes_begun = 0;
};

// One pass as the pipeline delivers it.
struct PassScript {
  // Left empty, the pass brings no new frame at all, which differs from a busy frame: that one
  // arrives, but without a picture.
  std::optional<CameraFrame> frame;
  std::vector<Measurement> measurements;
  std::vector<TelemetryRecord> telemetry;
  QueueDepths depths;
  std::optional<WorkerEnd> ended;  // a worker found ended in this pass
  // Records that come in only once the ended worker has been seen: sent just before its end.
  std::vector<TelemetryRecord> telemetry_after_end;
  // Added to the shared clock as the pass begins, so a pass of 1.0 is already one second later
  // when the runner looks at the time.
  double advance = 0.1;  // simulated seconds the pass takes
};

// cv::Mat takes rows before columns, so this is a picture 1280 wide and 720 high, which the runner
// previews at 960x540.
CameraFrame good_frame() { return {true, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(30, 80, 150))}; }
CameraFrame busy_frame() { return {false, cv::Mat()}; }

PassScript frame_pass(CameraFrame frame) {
  PassScript pass;
  pass.frame = std::move(frame);
  return pass;
}

// A pipeline that plays its passes and sets the stop button after the last one.
class ScriptedPipeline : public SessionPipeline {
 public:
  // The script is taken by value and used up here, while the log, counters and clock are
  // references into the Rig, which must outlive the pipeline. The stop button has to refer to the
  // same event the runner watches, or setting it would never end the loop.
  ScriptedPipeline(std::deque<PassScript> passes, Log& log, Counters& counters, double& clock,
                   interprocess::Event stop_button)
      : passes_(std::move(passes)), log_(log), counters_(counters), clock_(clock), stop_button_(std::move(stop_button)) {}

  // The call is logged before the throw, so a failed start still leaves its entry in the log.
  void start_workers() override {
    log_.push_back("start_workers");
    if (fail_start) throw std::runtime_error("spawn failed");
  }
  // The first call of a pass also moves the script on, so the runner has to ask for telemetry
  // before anything else in a pass; a frame taken first would still belong to the previous one.
  // Later calls in the same pass hand out the remaining records in order, then nullopt.
  std::optional<TelemetryRecord> take_telemetry() override {
    next_pass();
    if (current_.telemetry.empty()) return std::nullopt;
    TelemetryRecord r = current_.telemetry.front();
    current_.telemetry.erase(current_.telemetry.begin());
    return r;
  }
  // Moving out of an optional leaves it holding a moved-from value, so the reset is needed to make
  // a second take return nothing. Setting fresh_ marks the pass as finished even when there was no
  // frame.
  std::optional<CameraFrame> take_newest_frame() override {
    std::optional<CameraFrame> f = std::move(current_.frame);
    current_.frame.reset();
    fresh_ = true;
    return f;
  }
  bool measurement_waiting() override { return !current_.measurements.empty(); }
  std::optional<Measurement> take_measurement() override {
    if (current_.measurements.empty()) return std::nullopt;
    Measurement m = current_.measurements.front();
    current_.measurements.erase(current_.measurements.begin());
    ++counters_.measurements_taken;
    return m;
  }
  QueueDepths depths() override { return current_.depths; }
  // Late records join the telemetry queue only here, so a runner that drained telemetry earlier in
  // the pass must drain it again after seeing an end to learn the reason. The end itself is handed
  // out once; the exchange leaves nullopt for later calls.
  std::optional<WorkerEnd> ended_worker() override {
    for (TelemetryRecord& r : current_.telemetry_after_end) current_.telemetry.push_back(std::move(r));
    current_.telemetry_after_end.clear();
    return std::exchange(current_.ended, std::nullopt);
  }
  void set_stop() override { log_.push_back("set_stop"); }
  // The timeouts go into the log entry so that tests check them too; 8.0 and 2.0 stream without
  // decimals, giving "join 8 2". The hook runs after the entry is logged and may hold the runner
  // inside its shutdown.
  void join_workers(double camera_timeout, double worker_timeout) override {
    std::ostringstream s;
    s << "join " << camera_timeout << " " << worker_timeout;
    log_.push_back(s.str());
    if (block_join) block_join();
  }
  void terminate_stragglers() override { log_.push_back("terminate"); }
  void drain_queues() override { log_.push_back("drain"); }

  // The Rig sets this and block_join after construction and before the runner gets the pipeline.
  bool fail_start = false;
  std::function<void()> block_join;

 private:
  // A new pass begins at its first telemetry take after the previous pass's frame take.
  void next_pass() {
    // Repeated telemetry takes within one pass stop here, so draining several records neither
    // skips a scripted pass nor moves the clock.
    if (!fresh_) return;
    fresh_ = false;
    ++counters_.passes_begun;
    // With the script used up, an empty pass is delivered and the clock gets no advance. The
    // button is set from inside the pass, so the runner must still finish or leave this pass by
    // itself; a Rig without passes therefore runs exactly one.
    if (passes_.empty()) {
      current_ = PassScript();
      stop_button_.set();
      return;
    }
    current_ = std::move(passes_.front());
    passes_.pop_front();
    // The time moves before any record of the pass is handed out: with an advance of 1.0, the
    // fortieth pass sees at least 40 s.
    clock_ += current_.advance;
  }

  std::deque<PassScript> passes_;
  PassScript current_;
  // Starts true so that the very first telemetry take loads the first pass.
  bool fresh_ = true;
  Log& log_;
  Counters& counters_;
  double& clock_;
  interprocess::Event stop_button_;
};

// Stands in for the network server and logs start and stop into the same log as the pipeline,
// which lets one comparison check the order across both. Frames are counted instead of logged, so
// the expected logs don't depend on how many were sent.
class LoggingServer : public FrameServer {
 public:
  LoggingServer(Log& log, bool starts) : log_(log), starts_(starts) {}
  // Logged whether or not the start succeeds, so the entry shows an attempt; the result comes from
  // starts_.
  bool start() override {
    log_.push_back("server.start");
    return starts_;
  }
  void send_frame(const cv::Mat&) override { ++frames; }
  void stop() override { log_.push_back("server.stop"); }
  int frames = 0;

 private:
  Log& log_;
  bool starts_;
};

class LoggingSink : public VirtualCameraSink {
 public:
  explicit LoggingSink(Log& log) : log_(log) {}
  // This name turns up in the runner's "Virtual camera initialized (backend: recording)" line.
  std::optional<std::string> backend() const override { return "recording"; }
  int width() const override { return 1280; }
  int height() const override { return 720; }
  void send(const cv::Mat&) override { ++frames; }
  // Returns at once, without moving the simulated clock, so pacing by the sink costs the tests no
  // time.
  void sleep_until_next_frame() override {}
  void close() override { log_.push_back("sink.close"); }
  int frames = 0;

 private:
  Log& log_;
};

// 7 March 2025, 14:05:09 local time.
double march_seventh() {
  // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. An isdst of -1 lets
  // mktime work out daylight saving for the local zone. The added quarter second checks that
  // fractions don't reach the file name, which ends in 14_05_09.
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + 0.25;
}

// getline drops the line ends, and a final newline adds no empty last line, so the result can be
// compared directly with a list of expected lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A runner with scripted parts on one persona.
struct Rig {
  // Only the platform flags, the start time and the script are fixed here. Tests change the other
  // fields afterwards, since the runner and its parts are built in run().
  explicit Rig(bool is_macos, std::deque<PassScript> passes = {}) {
    constants.IS_MACOS = is_macos;
    constants.IS_WINDOWS = !is_macos;
    clock = march_seventh();
    pipeline_passes = std::move(passes);
  }

  // Builds a new runner on each call, runs a whole session and returns what it printed. The
  // callbacks capture this and the parts point at the Rig's constants, so the Rig must stay in
  // place for as long as the runner is used.
  std::string run() {
    SessionParts parts;
    parts.constants = &constants;
    parts.wall_now = [this] { return clock; };
    // Sleeping moves the simulated clock instead of waiting, so time-based rules advance without
    // real delays.
    parts.sleep = [this](double s) { clock += s; };
    // The source is ignored; an empty profile makes the runner print no profile line, as the
    // sink_fails case expects.
    parts.resolve_camera_profile = [this](const CameraSource&) { return profile; };
    parts.upload = [this](const UserCredentials& c) { log.push_back("upload " + c.at("username")); };
    // Called once per session. The script is copied, not moved, so another run of the same runner
    // plays it again from the start. The log entry comes before the throw, so a failed creation is
    // still visible.
    parts.make_pipeline = [this](const SessionConfig& config) -> std::unique_ptr<SessionPipeline> {
      log.push_back("make_pipeline " + config.output_file);
      if (fail_make) throw std::runtime_error("no queues");
      auto p = std::make_unique<ScriptedPipeline>(pipeline_passes, log, counters, clock, stop_button);
      p->fail_start = fail_start;
      p->block_join = block_join;
      return p;
    };
    // Port 0 asks the system for any free port. The server pointer stays null on this path, so a
    // test using the real server can't count frames through it.
    if (is_macos() && real_server) {
      parts.websocket_server = std::make_unique<WebSocketFrameOutput>("127.0.0.1", 0, 85);
    } else if (is_macos()) {
      auto s = std::make_unique<LoggingServer>(log, server_starts);
      server = s.get();
      parts.websocket_server = std::move(s);
    }
    // An empty opener stands for a machine without a virtual camera backend; the runner then
    // reports this and goes on with the preview.
    parts.open_virtual_cam = VirtualCameraOpener();
    if (with_sink) {
      // The requested size and rate are logged before a possible failure, so 1280x720@40 is
      // checked in both outcomes. The text of the exception ends up in the "Virtual camera
      // unavailable" line.
      parts.open_virtual_cam = [this](int w, int h, int fps) -> std::unique_ptr<VirtualCameraSink> {
        log.push_back("sink.open " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
        if (sink_fails) throw std::runtime_error("no device");
        return std::make_unique<LoggingSink>(log);
      };
    }
    // Callbacks only record what they get; for previews that is the size, since the pictures
    // themselves aren't compared.
    runner = std::make_unique<Kestrovia>(
        stop_button, overlay, [this](const cv::Mat& f) { previews.push_back(f.size()); },
        [this](const std::string& t) {
          if (label_throws) throw std::runtime_error("label widget gone");
          labels.push_back(t);
        },
        [this] { return source; }, UserCredentials{{"username", "clinician"}, {"password", "secret"}},
        [this](const std::string& level) { alerts.push_back(level); }, nullptr, std::move(parts));
    // googletest allows one stdout capture at a time, and it covers the whole process. A test must
    // not start its own until this one has been collected.
    testing::internal::CaptureStdout();
    runner->run();
    return testing::internal::GetCapturedStdout();
  }

  bool is_macos() const { return constants.IS_MACOS; }

  Constants constants;
  double clock = 0;
  std::deque<PassScript> pipeline_passes;
  interprocess::Event stop_button = interprocess::Event::create();
  interprocess::Event overlay = interprocess::Event::create();
  // The LL suffix selects the integer alternative of the source, printed as "0 (int)"; a string
  // source is printed with "(str)".
  CameraSource source = 0LL;
  std::optional<CameraProfile> profile;
  bool with_sink = false, sink_fails = false, server_starts = true, real_server = false;
  bool fail_make = false, fail_start = false, label_throws = false;
  std::function<void()> block_join;
  Log log;
  std::vector<cv::Size> previews;
  std::vector<std::string> labels, alerts;
  std::unique_ptr<Kestrovia> runner;
  Counters counters;
  // Filled by run() for the logging server on macOS, and null otherwise.
  LoggingServer* server = nullptr;  // owned by the runner
};

TEST(RunnerStartUp, LinesAndPartsOnMacOS) {
  Rig rig(true);
  rig.profile = CameraProfile{50, std::nullopt, 150.0, "brio"};
  rig.source = std::string("0x1234-uid");
  const auto lines = lines_of(rig.run());
  const std::vector<std::string> expected = {
      "[Kestrovia] run() called",
      "[Kestrovia] output_file set to kvData_03_07_2025_14_05_09.csv",
      "[Kestrovia] camera_source_index: 0x1234-uid",
      "kestrovia.Kestrovia.run() - camera_source_index from callback = 0x1234-uid (str)",
      "[Kestrovia] camera profile: brio (gain_cap=50, red_band=None-150.0)",
      "[Kestrovia] starting worker processes",
      "[Kestrovia] worker processes started: process0, processA, processB, processC",
      "[Kestrovia] WebSocket server started on ws://127.0.0.1:8765",
      "[Kestrovia] Virtual camera unavailable: Virtual camera backend not available - running preview-only.",
      "[Kestrovia] Stopping WebSocket server..."};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rig.runner->output_file, "kvData_03_07_2025_14_05_09.csv");
  // A session ended by the stop button logs set_stop twice, while one ended by an error logs it
  // once. The server stops before the join, and the queues are drained last.
  EXPECT_EQ(rig.log, (Log{"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "server.start", "set_stop",
                          "set_stop", "server.stop", "join 8 2", "terminate", "drain"}));
}

TEST(RunnerStartUp, LinesAndPartsOnWindows) {
  struct Case {
    const char* name;
    bool with_sink, sink_fails;
    std::optional<CameraProfile> profile;
    std::vector<std::string> expected_tail;
  };
  const std::vector<Case> cases = {
      {"sink", true, false, CameraProfile{50, 140.0, 190.0, "c920"},
       {"[Kestrovia] camera profile: c920 (gain_cap=50, red_band=140.0-190.0)", "[Kestrovia] starting worker processes",
        "[Kestrovia] worker processes started: process0, processA, processB, processC",
        "[Kestrovia] Virtual camera initialized (backend: recording)"}},
      {"sink_fails", true, true, std::nullopt,
       {"[Kestrovia] starting worker processes",
        "[Kestrovia] worker processes started: process0, processA, processB, processC",
        "[Kestrovia] Virtual camera unavailable: no device - running preview-only."}},
  };
  for (const Case& c : cases) {
    Rig rig(false);
    rig.with_sink = c.with_sink;
    rig.sink_fails = c.sink_fails;
    rig.profile = c.profile;
    const auto lines = lines_of(rig.run());
    // Guards the index 3 and the begin() + 4 below, which would run past the end of a shorter
    // output.
    ASSERT_GE(lines.size(), 4u) << c.name;
    EXPECT_EQ(lines[3], "kestrovia.Kestrovia.run() - camera_source_index from callback = 0 (int)") << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), c.expected_tail) << c.name;
    EXPECT_EQ(rig.runner->websocket_server(), nullptr);
    // Position 4 lies between the two set_stop entries, so the expected order with a sink is
    // set_stop, sink.close, set_stop. When opening failed there is no sink to close.
    Log expected_log = {"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "sink.open 1280x720@40",
                        "set_stop", "set_stop", "join 8 2", "terminate", "drain"};
    // The sink is closed first of all.
    if (!c.sink_fails) expected_log.insert(expected_log.begin() + 4, "sink.close");
    EXPECT_EQ(rig.log, expected_log) << c.name;
  }
}

TEST(RunnerStartUp, SaysTheFrameServerStartedOnlyWhenItDid) {
  Rig rig(true);
  rig.server_starts = false;
  const std::string out = rig.run();
  EXPECT_EQ(out.find("WebSocket server started"), std::string::npos) << out;
  EXPECT_NE(out.find("[Kestrovia] WebSocket server could not start on ws://127.0.0.1:8765"), std::string::npos);
}

TEST(RunnerStartUp, StartLineNamesThePortTheServerListensOn) {
  Rig rig(true);
  rig.real_server = true;  // asked for any free port
  const std::string out = rig.run();
  const std::string start = "[Kestrovia] WebSocket server started on ws://127.0.0.1:";
  const std::size_t at = out.find(start);
  ASSERT_NE(at, std::string::npos) << out;
  // stoi reads the digits after the colon and stops at the line end. Checking against 8765 shows
  // that the line gives the port really bound and not the usual one.
  const int port = std::stoi(out.substr(at + start.size()));
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 8765);
}

TEST(RunnerShutdown, OrderWithUploadAfterEveryDrain) {
  Rig rig(true);
  rig.constants.ENABLE_SESSION_LOGGING = true;
  rig.constants.ENABLE_AWS_UPLOAD = true;
  rig.run();
  EXPECT_EQ(rig.log, (Log{"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "server.start", "set_stop",
                          "set_stop", "server.stop", "join 8 2", "terminate", "drain", "upload clinician"}));
}

// However the session ends, workers are stopped and cleared up and the frame server stops.
TEST(RunnerShutdown, EveryExitPathShutsTheSessionDown) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string line;  // expected in the output
    Log log;
  };
  // The logs show how far each session got. A failed worker start comes before the server, so
  // there is no server entry, yet the workers are still joined and drained; without a pipeline
  // there is nothing to clear up.
  const std::vector<Case> cases = {
      {"worker start fails", [](Rig& r) { r.fail_start = true; },
       "[Kestrovia] Session ended by an error: spawn failed",
       {"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "set_stop", "join 8 2", "terminate", "drain"}},
      {"pipeline cannot be made", [](Rig& r) { r.fail_make = true; },
       "[Kestrovia] Session ended by an error: no queues", {"make_pipeline kvData_03_07_2025_14_05_09.csv"}},
      {"error inside a pass",
       [](Rig& r) {
         r.label_throws = true;
         r.pipeline_passes = {frame_pass(busy_frame())};
       },
       "[Kestrovia] Session ended by an error: label widget gone",
       {"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "server.start", "set_stop", "server.stop",
        "join 8 2", "terminate", "drain"}},
      {"watchdog ends the session",
       [](Rig& r) {
         PassScript deep;
         // Held at one second a pass, this depth passes the 30 s grace and a further 10 s, so the
         // end comes well before the 60 scripted passes run out.
         deep.depths.pipeline[0] = 3501;
         deep.advance = 1.0;
         r.pipeline_passes = std::deque<PassScript>(60, deep);
       },
       "[Kestrovia] Analysis backlog reached 1024 MB (limit 1024 MB); ending session cleanly.",
       {"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "server.start", "set_stop", "set_stop",
        "server.stop", "join 8 2", "terminate", "drain"}},
  };
  for (const Case& c : cases) {
    Rig rig(true);
    // Upload is on but session logging is off, and no expected log has an upload entry: the upload
    // needs both settings.
    rig.constants.ENABLE_AWS_UPLOAD = true;
    rig.constants.ENABLE_SESSION_LOGGING = false;
    c.arrange(rig);
    const std::string out = rig.run();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(rig.log, c.log) << c.name;
  }
}

// A worker that stops while the session runs, by any exit or a failure record, ends the
// session at once through the normal shutdown, with one line and the status text naming the
// reason the record gives, and its last statistics are never printed again.
TEST(RunnerWorkers, AStoppedWorkerEndsTheSession) {
  struct Case {
    const char* name;
    std::optional<WorkerEnd> ended;
    std::vector<TelemetryRecord> telemetry;
    std::string status;
    std::vector<TelemetryRecord> telemetry_after_end = {};
  };
  // A failure record wins over the exit code when both exist, and is enough by itself when no exit
  // was seen. Line breaks in its text become spaces and the last one is dropped, which keeps the
  // status on a single line. ProcessA is named analysis and Process0 capture.
  const std::vector<Case> cases = {
      {"analysis killed", WorkerEnd{"analysis", -9}, {},
       "Session ended: the analysis process stopped (killed by signal 9)."},
      {"capture ended by itself", WorkerEnd{"capture", 0}, {},
       "Session ended: the capture process stopped (exit code 0)."},
      {"recording failed", WorkerEnd{"recording", 1}, {},
       "Session ended: the recording process stopped (exit code 1)."},
      {"analysis start-up failure record", std::nullopt,
       {TelemetryRecord{"ProcessA", {{"startup_error", "cannot read '/m.dat'.\nERROR: bad int\n"}}}},
       "Session ended: the analysis process stopped (start-up failed: cannot read '/m.dat'. ERROR: bad int)."},
      {"capture start-up failure record with the exit", WorkerEnd{"capture", 1},
       {TelemetryRecord{"Process0", {{"startup_error", "the camera could not be started"}}}},
       "Session ended: the capture process stopped (start-up failed: the camera could not be started)."},
      {"capture record taken only after its exit was seen", WorkerEnd{"capture", 1}, {},
       "Session ended: the capture process stopped (start-up failed: no usable camera was found).",
       {TelemetryRecord{"Process0", {{"startup_error", "no usable camera was found"}}}}},
      {"capture failure record after start-up", WorkerEnd{"capture", 1},
       {TelemetryRecord{"Process0", {{"error", "the camera stopped delivering frames"}}}},
       "Session ended: the capture process stopped (the camera stopped delivering frames)."},
  };
  for (const Case& c : cases) {
    PassScript first = frame_pass(good_frame());
    first.telemetry = {TelemetryRecord{"Process0", {{"capture_fps", 14.98}}}};
    // Half a second here plus the 2.0 of the next pass exceeds the one-second summary interval, so
    // only the worker's end keeps the summary from being printed.
    first.advance = 0.5;
    PassScript ending;
    ending.ended = c.ended;
    ending.telemetry = c.telemetry;
    ending.telemetry_after_end = c.telemetry_after_end;
    ending.advance = 2.0;  // a telemetry summary is due in this pass
    // The two good passes at the end must stay unplayed; passes_begun of 2 proves that the session
    // ended within the second pass.
    Rig rig(true, {first, ending, frame_pass(good_frame()), frame_pass(good_frame())});
    rig.constants.ENABLE_AWS_UPLOAD = true;
    rig.constants.ENABLE_SESSION_LOGGING = true;
    const auto lines = lines_of(rig.run());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Kestrovia] " + c.status), 1) << c.name;
    for (const std::string& line : lines) EXPECT_EQ(line.find(" | Telemetry | "), std::string::npos) << c.name;
    EXPECT_EQ(rig.counters.passes_begun, 2) << c.name;
    // back() on an empty vector would be undefined, so the test leaves here if no status was
    // shown.
    ASSERT_FALSE(rig.labels.empty()) << c.name;
    EXPECT_EQ(rig.labels.back(), c.status) << c.name;
    EXPECT_EQ(rig.log, (Log{"make_pipeline kvData_03_07_2025_14_05_09.csv", "start_workers", "server.start", "set_stop",
                            "set_stop", "server.stop", "join 8 2", "terminate", "drain", "upload clinician"}))
        << c.name;
  }
}

TEST(RunnerShutdown, WatchdogEndAlertsTheWindowOnce) {
  Rig rig(false);
  PassScript deep;
  // Sixty passes leave room beyond the expected end at the fortieth, so a late or absent end shows
  // up as a larger pass count.
  deep.depths.direct = 200;
  deep.advance = 1.0;
  rig.pipeline_passes = std::deque<PassScript>(60, deep);
  rig.run();
  EXPECT_EQ(rig.alerts, (std::vector<std::string>{"critical"}));
  // A second a pass: the episode begins at the end of the 30 s grace and ends 10 s later.
  EXPECT_EQ(rig.counters.passes_begun, 40);
}

TEST(RunnerLoop, BusyPassesStillHonourTheStopButton) {
  Rig rig(true, std::deque<PassScript>(5, frame_pass(busy_frame())));
  rig.run();
  // One label for each busy pass; the sixth pass has no frame and adds none.
  EXPECT_EQ(rig.labels.size(), 5u);
  EXPECT_EQ(rig.labels.front(), "Camera busy \u2014 close other apps or switch them to Kestrovia Virtual Camera");
  // The stop button is set once the script runs out; that pass ends the loop.
  EXPECT_EQ(rig.counters.passes_begun, 6);
}

TEST(RunnerLoop, WaitingMeasurementsAreTakenInOnePass) {
  for (const bool is_macos : {true, false}) {
    PassScript pass = frame_pass(good_frame());
    for (int i = 0; i < 3; ++i) {
      Measurement m{phys_data_dict::create(i, 15.0), display_dict()};
      m.display_dict.bad_data = true;
      // Only the newest measurement has an amplitude. All three are taken in the first pass, but a
      // single label appears, so the older two must not reach the status text.
      m.data_dict.pulse_amplitude = i == 2 ? 0.5 : phys_data_dict::kNaN;
      pass.measurements.push_back(m);
    }
    Rig rig(is_macos, {pass, frame_pass(good_frame())});
    rig.run();
    EXPECT_EQ(rig.counters.measurements_taken, 3) << is_macos;
    // One frame shown per pass, the second without a measurement; the status of the newest.
    EXPECT_EQ(rig.previews, (std::vector<cv::Size>{{960, 540}, {960, 540}}));
    EXPECT_EQ(rig.labels, (std::vector<std::string>{is_macos ? "Collecting Pulses" : "Collecting Pulses (Not Streaming)"}));
    if (is_macos) {
      // Both frames go to the server, including the one that came without a measurement.
      EXPECT_EQ(rig.server->frames, 2);
    }
  }
}

TEST(RunnerLoop, TelemetrySummaryOnceASecond) {
  PassScript pass;
  // Ten passes of 0.25 s make 2.5 s, room for two full seconds and not a third, hence two
  // identical summaries.
  pass.advance = 0.25;
  pass.telemetry = {TelemetryRecord{"ProcessA", {{"fps", 14.5}}}};
  Rig rig(true, std::deque<PassScript>(10, pass));
  const std::string out = rig.run();
  std::vector<std::string> summaries;
  for (const std::string& line : lines_of(out)) {
    // Cuts off what stands before the first separator, so the comparison covers only the part that
    // stays the same between summaries.
    if (line.find(" | Telemetry | ") != std::string::npos) summaries.push_back(line.substr(line.find(" | ")));
  }
  // 2.5 s of passes (plus the 5 ms sleeps of passes without a frame).
  EXPECT_EQ(summaries, (std::vector<std::string>(
                           2, " | Telemetry | Parent direct_q=n/a p0_q=n/a pa_q=n/a pb_q=n/a pc_q=n/a || ProcessA fps=14.50")));
}

TEST(RunnerRun, RefusesASecondRunWhileTheFirstIsEnding) {
  Rig rig(true);
  std::mutex m;
  std::condition_variable cv;
  bool in_join = false, release = false;
  // Holds the first session inside join_workers. Waiting on the condition variable releases the
  // mutex, so the test thread can see in_join and later set release; the flags keep an early or
  // spurious wake-up from doing harm.
  rig.block_join = [&] {
    std::unique_lock lock(m);
    in_join = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::string first_out;
  std::thread first([&] { first_out = rig.run(); });
  {
    // Without this wait the second run() could come before the first had started, and the wrong
    // one would be refused.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return in_join; });
  }
  // The first session's output is being captured; the second run says its refusal there too.
  rig.runner->run();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // After the join the log and the captured text can be read without a lock, because the first
  // thread is done with them.
  first.join();
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "start_workers"), 1);
  EXPECT_NE(first_out.find("[Kestrovia] run() refused: the previous session is still ending"), std::string::npos);
  // Afterwards a new session may start.
  rig.block_join = nullptr;
  // The first session's script left the button set, so it is cleared for the new one. The runner
  // is called directly, since Rig::run() would build a new runner and not show that this one can
  // be used again.
  rig.stop_button.clear();
  testing::internal::CaptureStdout();
  rig.runner->run();
  const std::string out = testing::internal::GetCapturedStdout();
  // The log runs on across both sessions, so a second accepted start brings the count to 2.
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "start_workers"), 2);
  EXPECT_EQ(out.find("refused"), std::string::npos);
}

}  // namespace
}  // namespace kestrovia
