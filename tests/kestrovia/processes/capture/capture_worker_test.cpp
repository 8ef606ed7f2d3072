// The capture worker in simulated time: the macOS path against fake AVFoundation devices,
// the OpenCV path against scripted captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "kestrovia/processes/capture/process0_worker.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/fake_capture_device.h"
#include "standin/camera_list/camera_list.h"
#include "standin/opencv_capture/scripted_capture.h"

namespace {

using kestrovia::CaptureFrameMessage;
using kestrovia::Process0Worker;
using kestrovia::TelemetryRecord;
using standin::camera_list::CameraInfo;

// Line ends are dropped and a last line without one still counts. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Counts the lines that contain the text, not its occurrences, so a fragment of a log line is
// enough and two hits in one line count once.
int count_lines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Queues, events, a simulated clock and the worker.
struct WorkerRig {
  // Simulated seconds. The clock moves only through advance(), so a run of many seconds takes
  // little real time. Some tests compare against the starting value 1000.0 directly.
  double t = 1000.0;
  std::vector<std::pair<double, std::function<void()>>> at;  // one-shot actions by time
  // Called at the end of each advance, after the due actions. The macOS tests deliver camera
  // frames from here.
  std::function<void()> every_sleep;
  Constants constants;
  std::ostringstream out;
  kestrovia::CaptureEnvironment env;
  Process0Worker worker;

  // The environment keeps pointers to constants and out, and its lambdas capture this, so a rig
  // has to stay where it was built. The display queue holds 2 on macOS and is unbounded (0)
  // otherwise.
  WorkerRig(bool mac, kestrovia::CameraSource source)
      : worker(kestrovia::DirectFrameQueue(mac ? 2 : 0), kestrovia::CaptureOutputQueue(0),
               interprocess::Event::create(), interprocess::Event::create(), std::move(source),
               kestrovia::TelemetryQueue(100)) {
    constants.IS_MACOS = mac;
    constants.IS_WINDOWS = !mac;
    env.now = [this] { return t; };
    // A sleep of the worker moves the clock and returns at once. The scheduled actions and the
    // fake camera therefore run inside the worker's own sleeps, on the same thread.
    env.sleep = [this](double s) { advance(s); };
    env.constants = &constants;
    env.out = &out;
    // Looks only in the rig's map, so variables set on the host do not reach the worker by this
    // way. A name that is absent gives nullopt, while an empty text counts as set.
    env.getenv = [this](const char* name) -> std::optional<std::string> {
      const auto v = environment.find(name);
      return v == environment.end() ? std::nullopt : std::optional<std::string>(v->second);
    };
  }
  std::map<std::string, std::string> environment;

  // Time moves first, then the due actions run, so an action sees the new time and may run later
  // than its mark: a sleep of 0.5 from 1002.8 runs an action set for 1003.0 at 1003.3. An action
  // must not add to the list, since that could invalidate the running loop.
  void advance(double s) {
    t += s;
    for (auto& [when, action] : at) {
      // The entry is emptied before the call, which is what makes an action run once. Used entries
      // stay in the list and are skipped.
      if (action && t >= when) std::exchange(action, nullptr)();
    }
    if (every_sleep) every_sleep();
  }
  // The stop takes effect only if the clock gets there: something in the run has to sleep or read
  // a scripted camera.
  void stop_at(double when) {
    at.emplace_back(when, [this] { worker.stop_event.set(); });
  }
  // Runs the worker to its end on the calling thread, so everything a test wants to happen during
  // the run must be scheduled beforehand.
  void run() { failure = worker.run_with(env); }
  std::optional<std::string> failure;  // what the last run gave
  std::vector<std::string> lines() const { return split_lines(out.str()); }

  // What the analysis queue holds (its puts may still be in the writer thread).
  std::vector<CaptureFrameMessage> take_output() {
    std::vector<CaptureFrameMessage> items;
    // The count is read once and each get may wait up to 5 real seconds, so items still being
    // written are not missed. Counting down instead of asking empty() is what makes this
    // independent of the writer thread.
    for (auto n = worker.output_queue.qsize(); n > 0; --n) items.push_back(worker.output_queue.get(true, 5.0));
    return items;
  }
  // A bounded queue holds what was put; an unbounded one may still be writing, so its takes wait a little.
  std::vector<CaptureFrameMessage> take_direct() {
    std::vector<CaptureFrameMessage> items;
    auto& q = worker.direct_frame_queue;
    if (q.maxsize() > 0) {
      while (!q.empty()) items.push_back(q.get(true, 5.0));
      return items;
    }
    // The end of an unbounded queue is taken to be half a real second without an item, so each
    // call costs at least that long.
    try {
      while (true) items.push_back(q.get(true, 0.5));
    } catch (const std::exception&) {
    }
    return items;
  }
  // Taking the records empties the queue. A test that calls this and then expect_failure would
  // find the failure record gone.
  std::vector<TelemetryRecord> take_telemetry() {
    std::vector<TelemetryRecord> items;
    while (!worker.telemetry_queue.empty()) items.push_back(worker.telemetry_queue.get(true, 5.0));
    return items;
  }
  // The reason of the one "Process0" failure record under key, and the run's own.
  void expect_failure(const std::string& key, const std::string& reason) {
    EXPECT_EQ(failure, reason);
    std::vector<std::string> reasons;
    for (const TelemetryRecord& r : take_telemetry()) {
      // The ordinary rate records carry several stats, so asking for exactly one stat under the
      // key picks out the failure record.
      if (r.component == "Process0" && r.stats.size() == 1 && r.stats[0].first == key) {
        reasons.push_back(std::get<std::string>(r.stats[0].second.value));
      }
    }
    // Comparing whole vectors also checks the number: a missing record or a second one fails as
    // well as a wrong reason.
    EXPECT_EQ(reasons, std::vector<std::string>{reason});
  }
};

// ---------------------------------------------------------------- macOS path

class MacWorkerTest : public ::testing::Test {
 protected:
  // Enters the camera in both lists that the worker may consult: the devices and the camera list
  // with its index. The returned pointer is shared, so a test can change the device while the
  // worker is using it.
  std::shared_ptr<standin::FakeCaptureDevice> add(const std::string& name, const std::string& uid, int index) {
    auto d = std::make_shared<standin::FakeCaptureDevice>(name, uid);
    devices_.push_back(d);
    listed_.push_back({index, name, uid});
    return d;
  }
  // Delivers a frame of the camera's current size whenever a camera period has passed.
  void camera(WorkerRig& rig, std::shared_ptr<standin::FakeCaptureDevice> d, double fps) {
    next_frame_ = rig.t;
    rig.every_sleep = [this, &rig, d, fps] {
      // A frame is due only while the device is streaming. The next time counts from now and not
      // from the missed mark, so a long sleep yields one frame and no catching up.
      if (!delivering_ || rig.t < next_frame_ || !d->streaming()) return;
      next_frame_ = rig.t + 1.0 / fps;
      // The size is read at each delivery, so a test changes the camera's format in mid-run by
      // assigning size_.
      d->deliver(standin::make_sample_buffer(cv::Mat(size_, CV_8UC3, cv::Scalar(40, 90, 160))));
    };
  }
  cv::Size size_{1280, 720};
  // Cleared to make a streaming camera fall silent without stopping it.
  bool delivering_ = true;
  double next_frame_ = 0;
  std::vector<std::shared_ptr<standin::FakeCaptureDevice>> devices_;
  std::vector<CameraInfo> listed_;

 private:
  // The providers read devices_ and listed_ through this. They are declared after those members,
  // so they are destroyed first and are never left reading a list that is gone.
  standin::ScopedDeviceProvider devices_provider_{
      [this] { return std::vector<standin::AVCaptureDeviceRef>(devices_.begin(), devices_.end()); }};
  standin::camera_list::ScopedCameraListProvider list_provider_{[this](int) { return listed_; }};
};

TEST_F(MacWorkerTest, PacedFramesReachBothQueuesAndTelemetryAgrees) {
  auto d = add("FaceTime HD Camera", "builtin", 0);
  WorkerRig rig(true, std::string("builtin"));
  camera(rig, d, 10.0);  // a camera slower than the pace: images repeat
  rig.stop_at(rig.t + 4.0);
  rig.run();
  const auto lines = rig.lines();
  EXPECT_EQ(count_lines(lines, "processes.Process0Worker.run() - UID resolved -> cv2 index 0"), 1);
  EXPECT_EQ(count_lines(lines, "Process0Worker.run() - Baseline frame dimensions: 1280x720"), 1);
  EXPECT_EQ(count_lines(lines, "Frame: 15 | 1280x720 | No metadata"), 1);

  const auto reduced = rig.take_output();
  // Four seconds at 15 passes a second, less the baseline wait.
  EXPECT_GE(reduced.size(), 55u);
  // Four seconds at 15 a second make 60 passes, and one more is allowed for the ends of the
  // interval.
  EXPECT_LE(reduced.size(), 61u);
  for (const auto& m : reduced) {
    EXPECT_TRUE(m.ret);
    EXPECT_EQ(m.frame.size(), cv::Size(426, 240));
  }
  const auto direct = rig.take_direct();  // nobody read it: only the newest frame waits
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].frame.size(), cv::Size(1280, 720));

  const auto records = rig.take_telemetry();
  ASSERT_GE(records.size(), 2u);
  // The last record is used because its window lies well after the start-up.
  const auto& stats = records.back().stats;
  ASSERT_EQ(stats.size(), 7u);
  const std::vector<std::string> keys = {"capture_fps",       "pipeline_fps",    "direct_fps", "pipeline_drop_fps",
                                         "direct_drop_fps",   "pipeline_q",      "direct_q"};
  // The checks below go by position, so the names are tied to the positions first: 4 is
  // direct_drop_fps and 5 is pipeline_q.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(stats[i].first, keys[i]);
  EXPECT_NEAR(std::get<double>(stats[0].second.value), 15.0, 1.0);
  EXPECT_NEAR(std::get<double>(stats[1].second.value), 15.0, 1.0);
  EXPECT_NEAR(std::get<double>(stats[4].second.value), 15.0, 1.0);  // every frame replaced an unread one
  EXPECT_EQ(std::get<double>(stats[3].second.value), 0.0);
  EXPECT_TRUE(std::holds_alternative<long long>(stats[5].second.value));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stats[6].second.value));  // plain queue on macOS

  const std::vector<std::string> ending = {"Process0Worker.run() - Process0 ending...",
                                           "Process0Worker.run() - MacCamera capture stopped",
                                           "Process0Worker.run() - Process0 ended."};
  // The three closing lines must be the last ones, in this order. Stepping back by 3 needs a log
  // of at least three lines.
  EXPECT_TRUE(std::equal(ending.begin(), ending.end(), lines.end() - 3));
  EXPECT_FALSE(d->streaming());
}

TEST_F(MacWorkerTest, ContentionAndRecovery) {
  struct Case {
    const char* name;
    bool in_use;                 // the other application holds the camera
    std::optional<cv::Size> new_size;
    std::string contention_line;
    std::string success_line;
    cv::Size flowing;
  };
  const std::vector<Case> cases = {
      {"taken by another application", true, std::nullopt,
       "Process0Worker.run() - Camera contention detected (in_use=True, dims=(1280, 720), expected=(1280, 720))",
       "Process0Worker.run() - Camera recovery succeeded (1280x720)", {1280, 720}},
      {"format changed", false, cv::Size(640, 480),
       "Process0Worker.run() - Camera contention detected (in_use=False, dims=(640, 480), expected=(1280, 720))",
       "Process0Worker.run() - Camera recovery succeeded (640x480)", {640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all the cases, so the cameras of the previous case are removed and
    // the size is put back, which the format case leaves at 640x480.
    devices_.clear();
    listed_.clear();
    size_ = {1280, 720};
    auto d = add("FaceTime HD Camera", "builtin", 0);
    WorkerRig rig(true, 0LL);
    camera(rig, d, 15.0);
    const double start = rig.t;
    int busy_pairs_seen = 0;
    // Three seconds in, the worker has its baseline of 1280x720 and is streaming. The case then
    // changes either the owner of the camera or the size of its frames.
    rig.at.emplace_back(start + 3.0, [&] {
      if (c.in_use) d->properties.inUseByAnotherApplication = true;
      if (c.new_size) size_ = *c.new_size;
    });
    // This moment lies between the loss at 3.0 s and the release at 6.2 s. With the camera taken,
    // one busy pair waits in the queue. With a new format the capture has already recovered, so
    // ordinary frames wait there and the count stays 0.
    rig.at.emplace_back(start + 4.5, [&] {
      // Meanwhile the display sees only the busy pair and the analysis queue is kept empty.
      for (const auto& m : rig.take_direct()) busy_pairs_seen += !m.ret && m.frame.empty();
    });
    rig.at.emplace_back(start + 6.2, [&] { d->properties.inUseByAnotherApplication = false; });
    rig.stop_at(start + 9.0);
    rig.run();
    const auto lines = rig.lines();
    EXPECT_EQ(count_lines(lines, c.contention_line), 1) << rig.out.str();
    EXPECT_EQ(count_lines(lines, c.success_line), 1) << rig.out.str();
    const int attempts = count_lines(lines, "Process0Worker.run() - Attempting camera recovery...");
    if (c.in_use) {
      EXPECT_GE(attempts, 3);  // about once a second from 3.0 s until 6.2 s
      EXPECT_LE(attempts, 4);
    } else {
      EXPECT_EQ(attempts, 1);  // the first attempt adopts the new size
    }
    EXPECT_EQ(busy_pairs_seen, c.in_use ? 1 : 0);  // a new format is adopted at the first attempt
    const auto reduced = rig.take_output();
    ASSERT_FALSE(reduced.empty());
    // The analysis size follows the adopted format, by whole-number division: 1280x720 gives
    // 426x240 and 640x480 gives 213x160.
    const cv::Size reduced_size(c.flowing.width / 3, c.flowing.height / 3);
    EXPECT_EQ(reduced.back().frame.size(), reduced_size);
  }
}

TEST_F(MacWorkerTest, RecoveryWaitsForAFrameOfTheRestartedCapture) {
  auto d = add("FaceTime HD Camera", "builtin", 0);
  WorkerRig rig(true, 0LL);
  camera(rig, d, 15.0);
  const double start = rig.t;
  rig.at.emplace_back(start + 2.5, [&] {
    d->properties.inUseByAnotherApplication = true;
    delivering_ = false;  // the camera stops delivering; the slot keeps its last frame
  });
  // From here until 6.0 s the camera is free but silent. The frame left from before the loss must
  // not be taken as proof that the restarted capture works.
  rig.at.emplace_back(start + 3.5, [&] { d->properties.inUseByAnotherApplication = false; });
  rig.at.emplace_back(start + 6.0, [&] { delivering_ = true; });
  double succeeded_at = 0;
  rig.stop_at(start + 9.0);
  std::size_t seen = 0;
  // A copy of the camera's hook is kept and called first in the new one, so frames are still
  // delivered while the log is being watched.
  auto deliver = rig.every_sleep;
  rig.every_sleep = [&] {
    deliver();
    const std::string text = rig.out.str();
    if (succeeded_at == 0 && text.find("Camera recovery succeeded", seen) != std::string::npos) succeeded_at = rig.t;
    // The next search starts 200 characters before the present end, so only new text and a short
    // overlap are scanned. With a log of 5000 characters it starts at 4800, and a message written
    // in pieces is still found whole.
    seen = text.size() > 200 ? text.size() - 200 : 0;
  };
  rig.run();
  EXPECT_EQ(count_lines(rig.lines(), "Camera recovery succeeded (1280x720)"), 1) << rig.out.str();
  // The time is noted at the first sleep after the message, never before it. If the message does
  // not appear it stays 0 and this check fails too.
  EXPECT_GE(succeeded_at, start + 6.0);
}

TEST_F(MacWorkerTest, FailureExitsLeaveOneBusyPair) {
  struct Case {
    const char* name;
    std::function<void(standin::FakeCaptureDevice&)> arrange;
    std::string line;
    std::string reason;
  };
  // A start failure takes its reason from the device when the error carries a third text, as in
  // the missing video case. With only a code and a description the general reason is given.
  const std::vector<Case> cases = {
      {"busy before start", [](standin::FakeCaptureDevice& d) { d.properties.inUseByAnotherApplication = true; },
       "Process0Worker.run() - Camera busy before capture start", "the camera is in use by another application"},
      {"start fails", [](standin::FakeCaptureDevice& d) { d.input_failure = standin::NSError{-1, "no input"}; },
       "Process0Worker.run() - ERROR: Failed to start MacCamera capture", "the camera could not be started"},
      {"start fails, the device saying why",
       [](standin::FakeCaptureDevice& d) {
         d.input_failure = standin::NSError{-11814, "Cannot Open", "the video file 'face.avi' is missing"};
       },
       "Process0Worker.run() - ERROR: Failed to start MacCamera capture", "the video file 'face.avi' is missing"},
      {"configuration throws", [](standin::FakeCaptureDevice& d) { d.fail_on("formats", "device vanished", true); },
       "Process0Worker.run() - exception while opening camera:", "the camera could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    listed_.clear();
    auto d = add("FaceTime HD Camera", "builtin", 0);
    c.arrange(*d);
    WorkerRig rig(true, std::string("builtin"));
    // A good frame is left waiting on purpose. The failure exit has to replace it, so that the
    // display finds the busy pair and not an old picture.
    rig.worker.direct_frame_queue.put(CaptureFrameMessage{true, cv::Mat(4, 4, CV_8UC3)});
    // No stop is scheduled, so this returns only because the worker gives up by itself.
    rig.run();
    const auto direct = rig.take_direct();
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_FALSE(direct[0].ret);
    EXPECT_TRUE(direct[0].frame.empty());
    EXPECT_TRUE(rig.take_output().empty());
    EXPECT_EQ(count_lines(rig.lines(), c.line), 1) << rig.out.str();
    // These exits come before the capture loop, so the usual closing messages must not appear.
    EXPECT_EQ(count_lines(rig.lines(), "Process0 ending..."), 0);
    EXPECT_FALSE(d->streaming());
    rig.expect_failure("startup_error", c.reason);
  }
}

TEST_F(MacWorkerTest, SourceResolutionNeverFallsBackToABlockedCamera) {
  struct Case {
    kestrovia::CameraSource source;
    std::string line;
    long long index;
  };
  // Camera 0 is a virtual one, so the three sources that cannot be resolved land on 1. The last
  // case asks for index 0 outright and gets it: the block concerns the fallback, not an index that
  // was requested.
  const std::vector<Case> cases = {
      {std::string("no-such-uid"), "processes.Process0Worker.run() - UID resolution failed, falling back to 1", 1},
      {9LL, "processes.Process0Worker.run() - AVF->cv2 conversion failed, falling back to 1", 1},
      {kestrovia::CameraSource{}, "processes.Process0Worker.run() - Unknown camera source type, falling back to 1", 1},
      {std::string("cam-uid"), "processes.Process0Worker.run() - UID resolved -> cv2 index 1", 1},
      {0LL, "processes.Process0Worker.run() - AVF index 0 -> cv2 index 0", 0},
  };
  for (const Case& c : cases) {
    devices_.clear();
    listed_.clear();
    add("Kestrovia Virtual Camera", "vcam-uid", 0);
    auto d = add("FaceTime HD Camera", "cam-uid", 1);
    WorkerRig rig(true, c.source);
    // No frames are delivered here. Half a second is enough, because the source is resolved before
    // the capture starts.
    rig.stop_at(rig.t + 0.5);
    rig.run();
    EXPECT_EQ(count_lines(rig.lines(), c.line), 1) << rig.out.str();
    // The worker writes the resolved index back over the source it was given, so even a text or an
    // empty source ends as a number.
    EXPECT_EQ(std::get<long long>(rig.worker.camera_source_index), c.index);
  }
  devices_.clear();
  listed_.clear();
  // The only listed camera is one that may not be a fallback, so there is nothing to open and the
  // run ends without a stop.
  add("OBS Virtual Camera", "obs", 0);
  WorkerRig rig(true, std::string("gone"));
  rig.run();
  EXPECT_EQ(count_lines(rig.lines(), "UID resolution failed and no camera that may be used is listed"), 1);
  const auto direct = rig.take_direct();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_FALSE(direct[0].ret);
  rig.expect_failure("startup_error", "no usable camera was found");
}

TEST_F(MacWorkerTest, PauseHoldsTheLoopAndAStopEndsIt) {
  auto d = add("FaceTime HD Camera", "builtin", 0);
  WorkerRig rig(true, 0LL);
  camera(rig, d, 15.0);
  // Set before the run, so the loop is held from its first pass and no frame may reach the
  // analysis queue.
  rig.worker.pause_event.set();
  rig.stop_at(rig.t + 30.0);  // while still paused
  rig.run();
  const auto lines = rig.lines();
  EXPECT_EQ(count_lines(lines, "Process0Worker.run() - Process0 is paused."), 1);
  EXPECT_EQ(count_lines(lines, "Process0Worker.run() - Process0 ended."), 1);
  EXPECT_TRUE(rig.take_output().empty());
  // The stop comes at 1030, so a paused worker has to notice it and finish within 3 simulated
  // seconds.
  EXPECT_LT(rig.t, 1000.0 + 33.0);
}

TEST_F(MacWorkerTest, SnapshotOfTheBaselineFrame) {
  auto d = add("FaceTime HD Camera", "builtin", 0);
  const std::string folder = std::string(KESTROVIA_BINARY_DIR) + "/test_output/capture_snapshot/nested";
  std::filesystem::remove_all(folder);
  // The order matters: the blank value comes first, while the folder is known to be absent, and
  // must create nothing. The second value has spaces around it and a nested folder that does not
  // exist yet, so trimming and folder creation are both exercised.
  for (const std::string& value : {std::string("   "), "  " + folder + " "}) {
    WorkerRig rig(true, 0LL);
    rig.environment["KESTROVIA_SNAPSHOT_DIR"] = value;
    camera(rig, d, 15.0);
    rig.stop_at(rig.t + 0.3);
    rig.run();
    const bool wanted = value != "   ";
    EXPECT_EQ(std::filesystem::exists(folder + "/config_snapshot.png"), wanted);
    EXPECT_EQ(count_lines(rig.lines(), "_save_config_snapshot() - Saved post-config frame -> " + folder +
                                           "/config_snapshot.png"),
              wanted ? 1 : 0);
  }
}

TEST_F(MacWorkerTest, NoBaselineFrameWithinTwoSeconds) {
  auto d = add("FaceTime HD Camera", "builtin", 0);
  WorkerRig rig(true, 0LL);
  // The device streams but no camera hook is installed, so no frame arrives. The stop comes after
  // the two-second wait has run out, leaving time for the warning.
  rig.stop_at(rig.t + 2.5);
  rig.run();
  EXPECT_EQ(count_lines(rig.lines(), "Process0Worker.run() - WARNING: No baseline frame available yet"), 1);
}

// ---------------------------------------------------------------- OpenCV path

// A handle on a scripted capture that the test keeps; like an OpenCV capture it releases the
// camera when it is destroyed.
class SharedCapture : public standin::VideoCapture {
 public:
  explicit SharedCapture(std::shared_ptr<standin::ScriptedCapture> cam) : cam_(std::move(cam)) {}
  ~SharedCapture() override {
    // A capture that the worker has already released is not released a second time.
    if (!cam_->released) cam_->release();
  }
  bool isOpened() const override { return cam_->isOpened(); }
  bool read(cv::Mat& frame) override { return cam_->read(frame); }
  bool set(int property, double value) override { return cam_->set(property, value); }
  double get(int property) const override { return cam_->get(property); }
  void release() override { cam_->release(); }

 private:
  // Also held in Cameras::made, so a test can read the recorded calls and properties after the
  // worker has destroyed its handle.
  std::shared_ptr<standin::ScriptedCapture> cam_;
};

// Scripted cameras by (index, back end); a camera not in the table does not open.
struct Cameras {
  struct Camera {
    // The grey level of the whole picture, which is what the brightness check of the probe sees.
    double frame_value = 120.0;
    double fps = 30.0;
    bool opens = true;
    double width = 1280;
    double gain = 40.0;
  };
  std::map<std::pair<int, int>, Camera> table;  // back end -1: opened without naming one
  // Each attempt in order, including those that did not open, so a test can compare the exact
  // probe sequence.
  std::vector<std::pair<int, int>> opened;
  std::vector<std::shared_ptr<standin::ScriptedCapture>> made;

  // The installed function refers to this table and to the rig, so both must outlive the run.
  void install(WorkerRig& rig) {
    rig.env.open_capture = [this, &rig](int index, std::optional<int> api) -> standin::VideoCaptureRef {
      const std::pair<int, int> key{index, api.value_or(-1)};
      opened.push_back(key);
      auto cam = std::make_shared<standin::ScriptedCapture>();
      const auto found = table.find(key);
      cam->opened = found != table.end() && found->second.opens;
      if (found != table.end()) {
        // The lambdas below keep this copy, so later changes to the table do not affect a camera
        // that is already open.
        const Camera s = found->second;
        cam->properties[cv::CAP_PROP_FRAME_WIDTH] = s.width;
        cam->properties[cv::CAP_PROP_FRAME_HEIGHT] = 720;
        // The reported rate stays 30 even for a scripted slower camera. The real pace comes from
        // on_read alone.
        cam->properties[cv::CAP_PROP_FPS] = 30;
        cam->properties[cv::CAP_PROP_GAIN] = s.gain;
        // A read takes one camera period of simulated time, about 33 ms at 30 fps, as a blocking
        // camera would. This drives the clock, and with it the scheduled stop, while the loop is
        // reading.
        cam->on_read = [&rig, s] { rig.advance(1.0 / s.fps); };
        cam->frames = [s] { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(s.frame_value)); };
      }
      made.push_back(cam);
      return std::make_unique<SharedCapture>(cam);
    };
  }
};

TEST(OtherSystemsWorker, BackendProbeOrderAndChoice) {
  struct Case {
    const char* env;
    std::vector<std::pair<std::pair<int, int>, Cameras::Camera>> table;
    std::vector<std::pair<int, int>> opened;
    std::string chosen;
  };
  const int DSHOW = cv::CAP_DSHOW, MSMF = cv::CAP_MSMF, ANY = cv::CAP_ANY;
  Cameras::Camera black;
  black.frame_value = 4.0;
  Cameras::Camera good;
  Cameras::Camera just_bright;
  just_bright.frame_value = 5.0;
  // A level of 4.0 is rejected as black while 5.0 is accepted. In the first case DSHOW does not
  // open, MSMF is black and ANY is good, so all three are tried. An unknown name starts with
  // DSHOW. The last case shows that the final attempt, without a named back end, keeps even a
  // black camera.
  const std::vector<Case> cases = {
      {"", {{{0, MSMF}, black}, {{0, ANY}, good}}, {{0, DSHOW}, {0, MSMF}, {0, ANY}}, "index=0, backend=ANY"},
      {"  msmf ", {{{0, MSMF}, good}}, {{0, MSMF}}, "index=0, backend=MSMF"},
      {"DEFAULT", {{{0, ANY}, good}}, {{0, ANY}}, "index=0, backend=ANY"},
      {"any", {{{0, ANY}, just_bright}}, {{0, ANY}}, "index=0, backend=ANY"},
      {"bogus", {{{0, DSHOW}, good}}, {{0, DSHOW}}, "index=0, backend=DSHOW"},
      {"", {{{0, -1}, black}}, {{0, DSHOW}, {0, MSMF}, {0, ANY}, {0, -1}}, "index=0, backend=DEFAULT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    WorkerRig rig(false, 0LL);
    rig.environment["KESTROVIA_CAPTURE_BACKEND"] = c.env;
    Cameras cams;
    for (const auto& [key, camera] : c.table) cams.table[key] = camera;
    cams.install(rig);
    rig.stop_at(rig.t + 20.0);
    rig.run();
    EXPECT_EQ(cams.opened, c.opened);
    EXPECT_EQ(count_lines(rig.lines(), "Process0Worker.run() - camera opened " + c.chosen), 1) << rig.out.str();
    for (const auto& cam : cams.made) EXPECT_EQ(cam->calls.back(), "release");  // rejected, or at the end
  }
}

TEST(OtherSystemsWorker, SourcesFailuresAndProbeErrors) {
  // With index 0 a virtual camera, the text "abc" has to end at index 1.
  standin::camera_list::ScopedCameraListProvider list([](int) {
    return std::vector<CameraInfo>{{0, "OBS Virtual Camera", ""}, {1, "Integrated Camera", ""}};
  });
  struct Case {
    kestrovia::CameraSource source;
    std::vector<std::pair<std::pair<int, int>, Cameras::Camera>> table;
    std::vector<std::string> expected;
    std::optional<std::string> failure;  // none: the camera opens
  };
  Cameras::Camera nan_width;
  // A width that is not a number makes the set-up throw. During the probe that only moves on to
  // the next back end, as with index 4. In the last attempt it ends the run, as with index 5.
  nan_width.width = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {std::string("2"), {{{2, cv::CAP_DSHOW}, {}}}, {"Process0Worker.run() - requested camera index=2"}, {}},
      // Text that names no index falls back to the first camera that is not blocked.
      {std::string("abc"), {{{1, cv::CAP_DSHOW}, {}}}, {"Process0Worker.run() - requested camera index=1"}, {}},
      {3LL, {}, {"Process0Worker.run() - open failed index=3, backend=DSHOW",
                 "Process0Worker.run() - fallback open with default backend on index=3",
                 "Process0Worker.run() - ERROR: failed to open camera (requested index=3)"},
       "the camera could not be opened"},
      {4LL, {{{4, cv::CAP_DSHOW}, nan_width}, {{4, cv::CAP_MSMF}, {}}},
       {"Process0Worker.run() - exception while probing camera:", "camera opened index=4, backend=MSMF"}, {}},
      // The fallback's configuration failure ends in the failure exit too.
      {5LL, {{{5, -1}, nan_width}}, {"Process0Worker.run() - exception while opening camera:"},
       "the camera could not be opened"},
  };
  for (const Case& c : cases) {
    WorkerRig rig(false, c.source);
    Cameras cams;
    for (const auto& [key, camera] : c.table) cams.table[key] = camera;
    cams.install(rig);
    rig.stop_at(rig.t + 10.0);
    rig.run();
    for (const auto& text : c.expected) EXPECT_EQ(count_lines(rig.lines(), text), 1) << text << "\n" << rig.out.str();
    // The closing line belongs to a normal run only, so it tells the two kinds of exit apart.
    EXPECT_EQ(count_lines(rig.lines(), "Process0 ended."), c.failure ? 0 : 1);
    EXPECT_EQ(rig.failure, c.failure);
    if (c.failure) {
      const auto direct = rig.take_direct();
      ASSERT_EQ(direct.size(), 1u) << rig.out.str();
      EXPECT_FALSE(direct[0].ret);
      rig.expect_failure("startup_error", *c.failure);
    }
    for (const auto& cam : cams.made) EXPECT_TRUE(cam->released);
  }
}

TEST(OtherSystemsWorker, AnalysisFeedPacingAndDarkSceneReport) {
  struct Case {
    double fps;
    double direct_per_sec;
    double pipeline_per_sec;
  };
  // A 30 fps camera feeds the display at 30 and the analysis at its pace of 15. A 10 fps camera is
  // slower than the pace, so each frame goes to both.
  for (const Case& c : std::vector<Case>{{30.0, 30.0, 15.0}, {10.0, 10.0, 10.0}}) {
    SCOPED_TRACE(c.fps);
    WorkerRig rig(false, 0LL);
    Cameras cams;
    Cameras::Camera found;
    found.fps = c.fps;
    found.gain = 80.0;
    cams.table[{0, cv::CAP_DSHOW}] = found;
    cams.install(rig);
    rig.stop_at(rig.t + 13.5);
    rig.run();
    const auto records = rig.take_telemetry();
    ASSERT_FALSE(records.empty());
    // The health report has to come before the first rate record.
    EXPECT_EQ(records.front().component, "CaptureHealth");
    const auto& detail = std::get<kestrovia::TelemetryStats>(records.front().stats[2].second.value);
    EXPECT_EQ(detail[0].first, "warmup_gain");
    EXPECT_EQ(std::get<double>(detail[0].second.value), 80.0);
    const auto& last = records.back().stats;
    EXPECT_NEAR(std::get<double>(last[0].second.value), c.direct_per_sec, 1.0);
    EXPECT_NEAR(std::get<double>(last[1].second.value), c.pipeline_per_sec, 1.0);
    EXPECT_NEAR(std::get<double>(last[2].second.value), c.direct_per_sec, 1.0);
    // The loop ran for the 13.5 s less the camera set-up (under 4 s).
    const auto reduced = rig.take_output();
    // For the faster camera the limits are 15 * 13.5 + 1 = 203.5 and 15 * 9.5 = 142.5 frames, for
    // the slower one 136 and 95.
    EXPECT_LE(static_cast<double>(reduced.size()), c.pipeline_per_sec * 13.5 + 1);
    EXPECT_GE(static_cast<double>(reduced.size()), c.pipeline_per_sec * 9.5);
    EXPECT_EQ(reduced.back().frame.size(), cv::Size(426, 240));
    EXPECT_GE(count_lines(rig.lines(), " | Res: 1280x720 | Exposure: "), 1);
  }
}

TEST(OtherSystemsWorker, NoBurstAfterASlowStretch) {
  WorkerRig rig(false, 0LL);
  Cameras cams;
  cams.table[{0, cv::CAP_DSHOW}] = {};
  cams.install(rig);
  double slow_until = 0;
  double fps = 30.0;
  std::vector<std::pair<double, std::int64_t>> fed;  // time and analysis-queue depth at each read
  // The capture list copies the installed function before the assignment replaces it, so inner is
  // the original and does not call itself. It has just appended its camera to cams.made, which is
  // why back() is the right one.
  rig.env.open_capture = [&, inner = rig.env.open_capture](int index, std::optional<int> api) {
    auto cam = inner(index, api);
    auto* scripted = cams.made.back().get();
    scripted->on_read = [&] {
      // During the slow stretch a read takes a third of a second, well below the analysis pace.
      // That is where a scheduler could build up a debt of frames.
      rig.advance(1.0 / (rig.t < slow_until ? 3.0 : fps));
      fed.emplace_back(rig.t, rig.worker.output_queue.qsize());
    };
    return cam;
  };
  // The slow stretch runs from about 6 to 10 s. The check starts 5 s before the last read, about
  // 11 s in, once the speed is back to normal.
  rig.at.emplace_back(rig.t + 6.0, [&] { slow_until = rig.t + 4.0; });
  rig.stop_at(rig.t + 16.0);
  rig.run();
  // In every second after the slow stretch the feed stays near the pace.
  const double after = fed.back().first - 5.0;
  for (std::size_t i = 0; i < fed.size(); ++i) {
    if (fed[i].first < after) continue;
    // Nobody takes from the analysis queue during the run, so the growth of its depth is the
    // number of frames fed. Each read serves as the start of a one-second window, which may gain
    // 15 frames at the pace and 2 more as tolerance.
    for (std::size_t j = i; j < fed.size() && fed[j].first <= fed[i].first + 1.0; ++j) {
      EXPECT_LE(fed[j].second - fed[i].second, 17) << "burst at " << fed[i].first;
    }
  }
}

TEST(OtherSystemsWorker, ReadsThatKeepFailingBackOffAndEnd) {
  WorkerRig rig(false, 0LL);
  Cameras cams;
  cams.table[{0, cv::CAP_DSHOW}] = {};
  cams.install(rig);
  int reads = 0;
  double lost_from = 0;
  standin::ScriptedCapture* camera = nullptr;
  rig.env.open_capture = [&, inner = rig.env.open_capture](int index, std::optional<int> api) {
    auto cam = inner(index, api);
    camera = cams.made.back().get();
    camera->frames = [&]() -> std::optional<cv::Mat> {
      ++reads;
      // An empty result is a failed read. While lost_from is 0 the camera has not been lost yet.
      if (lost_from > 0 && rig.t >= lost_from) return std::nullopt;
      return cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(120));
    };
    return cam;
  };
  rig.at.emplace_back(rig.t + 8.0, [&] { lost_from = rig.t; });
  // A distant backstop: the run must end through the failed reads long before it, which the limit
  // of 100 s on the clock confirms.
  rig.stop_at(rig.t + 1000.0);
  rig.run();
  const auto lines = rig.lines();
  EXPECT_EQ(count_lines(lines, "Process0Worker.run() - ERROR: camera delivered no frame in 50 reads"), 1)
      << rig.out.str();
  EXPECT_LT(rig.t, 1000.0 + 100.0);
  // At 30 reads a second, 50 reads would pass in about 1.7 s, so more than 5 s means there were
  // pauses between them.
  EXPECT_GT(rig.t, lost_from + 5.0);  // the failing reads were spaced out
  const std::vector<std::string> ending = {"Process0Worker.run() - Process0 ending...",
                                           "Process0Worker.run() - Camera released",
                                           "Process0Worker.run() - Process0 ended."};
  EXPECT_TRUE(std::equal(ending.begin(), ending.end(), lines.end() - 3));
  // The pointer stays valid after the run because cams.made still owns the scripted capture.
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(camera->released);
  EXPECT_EQ(camera->properties[cv::CAP_PROP_AUTO_EXPOSURE], 0.75);  // defaults restored before the release
  const auto direct = rig.take_direct();
  ASSERT_FALSE(direct.empty());
  // The display queue is unbounded here and nobody read it, so earlier good frames are still in
  // front and only the last item is the busy pair.
  EXPECT_FALSE(direct.back().ret);
  // A camera lost while running is reported under "error", while one that could not be opened is
  // reported under "startup_error".
  rig.expect_failure("error", "the camera stopped delivering frames");
}

}  // namespace
