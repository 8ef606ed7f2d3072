/*
 * Reads frames from a camera and feeds two queues: the full frame to the direct queue and a
 * reduced copy to the analysis queue. Each run lives in a CaptureRun, which opens the camera by
 * the macOS or the OpenCV path, loops until a stop or a lost camera, and cleans up. On macOS a
 * contended camera does not end the run; the loop keeps trying to recover it. Failures come back
 * from run_with() as text, and run() turns them into a CaptureFailure. CaptureEnvironment can
 * replace the clock, the waits and the camera calls.
 */
#include "kestrovia/processes/capture/process0_worker.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/processes/queue_helpers.h"
#include "kestrovia/util/camera_lock/mac_camera_lock.h"
#include "kestrovia/util/camera_setup/camera_listing.h"
#include "kestrovia/util/camera_setup/config_snapshot.h"
#include "kestrovia/util/camera_setup/configure_camera.h"
#include "textform/textform.h"

namespace kestrovia {

using platform::macos::MacCamera;
using textform::str;

Process0Worker::Process0Worker(DirectFrameQueue direct_frame_queue_, CaptureOutputQueue output_queue_,
                               interprocess::Event pause_event_, interprocess::Event stop_event_,
                               CameraSource camera_source_index_, TelemetryQueue telemetry_queue_,
                               std::optional<CameraProfile> camera_profile_)
    : direct_frame_queue(std::move(direct_frame_queue_)),
      output_queue(std::move(output_queue_)),
      pause_event(std::move(pause_event_)),
      stop_event(std::move(stop_event_)),
      camera_source_index(std::move(camera_source_index_)),
      telemetry_queue(std::move(telemetry_queue_)),
      camera_profile(std::move(camera_profile_)) {}

// A factor of 1 or less returns a Mat that shares its pixels with frame, so neither may be written
// to afterwards. Otherwise the sides are divided as integers: 1281x720 with factor 2 becomes
// 640x360. Any interpolation setting other than "area" means linear.
cv::Mat reduce_for_analysis(const cv::Mat& frame, const Constants& constants) {
  const int factor = constants.ANALYSIS_DOWNSCALE_FACTOR;
  if (factor <= 1) return frame;
  cv::Mat reduced;
  const int interpolation = constants.ANALYSIS_DOWNSCALE_INTERP == "area" ? cv::INTER_AREA : cv::INTER_LINEAR;
  cv::resize(frame, reduced, cv::Size(frame.cols / factor, frame.rows / factor), 0, 0, interpolation);
  return reduced;
}

namespace {

// Empties a queue with takes that do not wait; a failing take ends the emptying. Returns
// how many items were taken.
template <typename Q>
int drain(Q& queue) {
  // The reader at the other end may take the last item between empty() and get_nowait(); the
  // exception then ends the loop and the count so far still holds.
  int taken = 0;
  try {
    while (!queue.empty()) {
      queue.get_nowait();
      ++taken;
    }
  } catch (const std::exception&) {
  }
  return taken;
}

std::string dims_text(const std::optional<std::pair<int, int>>& dims) {
  if (!dims) return "None";
  return "(" + str(dims->first) + ", " + str(dims->second) + ")";
}

// A missing key prints as "0", and text is passed on unchanged. A value of any other kind throws,
// which camera_line() catches and reports in place of the whole line.
std::string metadata_value_text(const platform::macos::FrameMetadata& metadata, const char* key) {
  const standin::PropertyValue* value = platform::macos::find_metadata(metadata, key);
  if (!value) return "0";
  if (const auto* i = std::get_if<long long>(&value->value)) return str(*i);
  if (const auto* d = std::get_if<double>(&value->value)) return str(*d);
  if (const auto* b = std::get_if<bool>(&value->value)) return str(*b);
  if (const auto* s = std::get_if<std::string>(&value->value)) return *s;
  throw std::runtime_error(std::string("metadata value ") + key + " is not a number");
}

// Averages the channel means, so B, G, R means of 10, 20 and 30 give 20. A cv::Scalar has four
// slots, hence the bound on c.
double mean_intensity(const cv::Mat& frame) {
  const cv::Scalar means = cv::mean(frame);
  double sum = 0;
  for (int c = 0; c < frame.channels() && c < 4; ++c) sum += means[c];
  return sum / frame.channels();
}

std::string source_kind(const CameraSource& source) {
  if (std::holds_alternative<std::string>(source)) return "str";
  if (std::holds_alternative<long long>(source)) return "int";
  return "NoneType";
}

std::string source_text(const CameraSource& source) {
  if (const auto* text = std::get_if<std::string>(&source)) return *text;
  if (const auto* index = std::get_if<long long>(&source)) return str(*index);
  return "None";
}


// Why the capture ends without a stop, in the user's words.
const std::string kNoCamera = "no usable camera was found";
const std::string kInUse = "the camera is in use by another application";
const std::string kCouldNotOpen = "the camera could not be opened";
const std::string kCouldNotStart = "the camera could not be started";
const std::string kStoppedDelivering = "the camera stopped delivering frames";

// One run of the worker: the state that the Parts keep in locals of run.
class CaptureRun {
 public:
  // Keeps references to the worker and the environment, so both must outlive this object. The
  // functions stored in setup_env_ capture this, so the object must stay where it was built; they
  // put the camera setup on the same clock, waits and output as the run.
  CaptureRun(Process0Worker& worker, const CaptureEnvironment& env)
      : w_(worker), env_(env), constants_(env.constants ? *env.constants : Constants::get()),
        out_(env.out ? *env.out : std::cout) {
    setup_env_.now = [this] { return now(); };
    setup_env_.sleep = [this](double s) { sleep(s); };
    setup_env_.constants = &constants_;
    setup_env_.out = &out_;
  }

  // Why the camera could not be used, none when the run ended on a stop.
  std::optional<std::string> run() {
    line("processes.Process0Worker.run() - Starting Process0...");
    // Set before the camera is opened, so the first telemetry interval includes the opening time.
    telemetry_last_ = now();
    std::optional<std::string> failure;
    try {
      failure = constants_.IS_MACOS ? open_mac() : open_other();
    } catch (const std::exception& error) {
      // The exception text goes to the log alone; the caller gets the general wording.
      line(std::string("Process0Worker.run() - exception while opening camera:\n") + error.what());
      failure = kCouldNotOpen;
    }
    if (failure) {
      // cleanup() is not called on this path: it uses mac_cam_ or camera_ without a null check,
      // and after a failed opening they may be unset.
      failure_exit(*failure);
      return failure;
    }
    try {
      loop();
    } catch (...) {
      // An exception from the loop must still release the queues and the camera before it travels
      // on to the caller.
      cleanup();
      throw;
    }
    cleanup();
    // The loop has already published this reason and signalled the display; returning it makes
    // run() throw as well.
    if (camera_lost_) return kStoppedDelivering;
    return std::nullopt;
  }

 private:
  // ---- surroundings ----
  double now() const {
    // Monotonic seconds by default, so setting the system clock does not disturb pacing and
    // deadlines.
    if (env_.now) return env_.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // This wait is not cut short by a stop, which is why it serves the short waits and the long ones
  // go through idle().
  void sleep(double seconds) const {
    if (seconds <= 0) return;
    if (env_.sleep) {
      env_.sleep(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }
  // A wait that a stop cuts short.
  void idle(double seconds) const {
    // A replaced sleep does not watch the stop event, so callers test stopping() again after each
    // idle().
    if (env_.sleep) {
      env_.sleep(seconds);
    } else {
      w_.stop_event.wait(seconds);
    }
  }
  std::optional<std::string> getenv(const char* name) const {
    if (env_.getenv) return env_.getenv(name);
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::chrono::system_clock::time_point wall_now() const {
    return env_.wall_now ? env_.wall_now() : std::chrono::system_clock::now();
  }
  void line(const std::string& text) { out_ << text << std::endl; }
  bool stopping() const { return w_.stop_event.is_set(); }

  // ---- opening ----
  // The first listed camera that is not blocked, or none.
  std::optional<int> first_unblocked_mac_index() {
    // The listing's order decides, and devices without a cv2 index are passed over.
    for (const auto& device : mac_cam_->list_device_dicts()) {
      if (device.cv2Index && !is_blocked_input_camera(device.name, constants_)) return *device.cv2Index;
    }
    return std::nullopt;
  }

  // Each open_* gives why the camera cannot be used, none once it is open.
  std::optional<std::string> open_mac() {
    mac_cam_ = std::make_unique<MacCamera>();
    mac_cam_->list_devices();
    const CameraSource& source = w_.camera_source_index;
    line("processes.Process0Worker.run() - Requested camera source: " + source_text(source) + " (" +
         source_kind(source) + ")");
    std::optional<int> index;
    std::string failure;
    if (const auto* uid = std::get_if<std::string>(&source)) {
      index = mac_cam_->get_cv2_index_from_uid(*uid);
      if (index) {
        line("processes.Process0Worker.run() - UID resolved -> cv2 index " + str(*index));
      } else {
        failure = "UID resolution failed";
      }
    } else if (const auto* avf = std::get_if<long long>(&source)) {
      // Checked before narrowing: 4294967296 cut down to an int would become 0 and pick a camera
      // nobody asked for.
      if (*avf >= std::numeric_limits<int>::min() && *avf <= std::numeric_limits<int>::max()) {
        index = mac_cam_->cv2IndexFromAVFIndex(static_cast<int>(*avf));
      }
      if (index) {
        line("processes.Process0Worker.run() - AVF index " + str(*avf) + " -> cv2 index " + str(*index));
      } else {
        failure = "AVF->cv2 conversion failed";
      }
    } else {
      failure = "Unknown camera source type";
    }
    // A UID that is not found, an index that does not convert and a source of neither kind all
    // land here, and the first camera that is not blocked stands in for them.
    if (!index) {
      index = first_unblocked_mac_index();
      if (!index) {
        line("processes.Process0Worker.run() - " + failure + " and no camera that may be used is listed");
        return kNoCamera;
      }
      line("processes.Process0Worker.run() - " + failure + ", falling back to " + str(*index));
    }
    // Replaces the UID or AVF index in the worker with the cv2 index actually used.
    w_.camera_source_index = static_cast<long long>(*index);

    mac_cam_->select_device_from_cv2_index(*index);
    // Asked before configure_camera() and start_capture(), so neither is applied to a camera that
    // another application is using.
    if (mac_cam_->is_in_use_by_another_app()) {
      line("Process0Worker.run() - Camera busy before capture start");
      return kInUse;
    }
    // No report is collected here; on macOS capture_report_ is handed to the external-camera lock
    // instead, and dark_scene_report() reads it after that.
    configure_camera(*mac_cam_, true, w_.camera_profile, nullptr, setup_env_);
    if (!mac_cam_->start_capture()) {
      line("Process0Worker.run() - ERROR: Failed to start MacCamera capture");
      // The platform layer's own reason is preferred, and the general wording fills in when it
      // gives none.
      const std::string& reason = mac_cam_->start_failure_reason();
      return reason.empty() ? kCouldNotStart : reason;
    }
    line("Process0Worker.run() - MacCamera capture started successfully");
    // Capture is already running, so a failure of the lock or of the report is logged and the run
    // goes on with the camera as it is.
    try {
      if (env_.lock_external_camera) {
        env_.lock_external_camera(*mac_cam_, w_.camera_profile, capture_report_, true);
      } else {
        lock_external(true);
      }
      dark_scene_report();
    } catch (const std::exception& error) {
      line(std::string("Process0Worker.run() - exception during external-camera lock:\n") + error.what());
    }
    baseline_frame();
    return std::nullopt;
  }

  // The platform layer's lock of an external webcam, on this run's clock and output.
  void lock_external(bool debug_mode) {
    // Stays in this scope because the lock receives a pointer to it; without a camera profile that
    // pointer is null.
    std::optional<CameraProfileEntry> entry;
    if (w_.camera_profile) {
      entry = CameraProfileEntry{w_.camera_profile->gain_cap, w_.camera_profile->face_red_low,
                                 w_.camera_profile->face_red_high};
    }
    LockEnvironment lock_env;
    lock_env.sleep = [this](double s) { sleep(s); };
    lock_env.constants = &constants_;
    lock_env.out = &out_;
    lock_external_camera(*mac_cam_, entry ? &*entry : nullptr, &capture_report_, debug_mode, lock_env);
  }

  standin::VideoCaptureRef open_capture(int index, std::optional<int> api) {
    if (env_.open_capture) return env_.open_capture(index, api);
    return standin::open_video_capture(index, api);
  }

  static std::string backend_name(int backend) {
    if (backend == cv::CAP_DSHOW) return "DSHOW";
    if (backend == cv::CAP_MSMF) return "MSMF";
    if (backend == cv::CAP_ANY) return "ANY";
    return str(backend);
  }

  // Five reads; black when none gave an image or their mean intensity is below 5.0.
  bool looks_black(standin::VideoCapture& cam, int samples = 5, double threshold = 5.0) {
    int good = 0;
    double sum = 0;
    for (int i = 0; i < samples; ++i) {
      cv::Mat frame;
      // Failed and empty reads count towards the five tries but not towards the mean, and they are
      // not followed by a wait.
      if (!cam.read(frame) || frame.empty()) continue;
      ++good;
      sum += mean_intensity(frame);
      sleep(0.02);
    }
    if (good == 0) return true;
    // Three good reads of intensity 2, 4 and 6 average 4, which is below 5.0 and counts as black.
    return sum / good < threshold;
  }

  // The index a source names: an integer, or text holding one; else the first camera of
  // the listing (which leaves blocked cameras out), or none when it lists none.
  std::optional<int> requested_index() {
    const CameraSource& source = w_.camera_source_index;
    if (const auto* index = std::get_if<long long>(&source)) {
      // A negative index or one too large for an int is not an error; it falls through to the
      // listing below.
      if (*index >= 0 && *index <= std::numeric_limits<int>::max()) return static_cast<int>(*index);
    } else if (const auto* text = std::get_if<std::string>(&source)) {
      try {
        std::size_t used = 0;
        // Drops leading blanks. Text of blanks alone becomes empty, and stoll then throws, which
        // leads to the listing as well.
        const std::string trimmed = text->substr(text->find_first_not_of(" \t\n\r\f\v") == std::string::npos
                                                     ? text->size()
                                                     : text->find_first_not_of(" \t\n\r\f\v"));
        const long long value = std::stoll(trimmed, &used);
        // stoll stops at the first character that is not part of the number, so the rest has to be
        // blank: "2 " gives 2, while "2x" and "1.5" are refused.
        const bool rest_blank = trimmed.find_first_not_of(" \t\n\r\f\v", used) == std::string::npos;
        if (rest_blank && value >= 0 && value <= std::numeric_limits<int>::max()) return static_cast<int>(value);
      } catch (const std::exception&) {
      }
    }
    const std::map<int, std::string> cameras = get_available_cameras(10, constants_, out_);
    if (cameras.empty()) return std::nullopt;
    // The map is sorted by its keys, so this is the lowest index listed.
    return cameras.begin()->first;
  }

  std::optional<std::string> open_other() {
    const std::optional<int> index = requested_index();
    if (!index) {
      line("Process0Worker.run() - ERROR: no camera that may be used is listed");
      return kNoCamera;
    }
    const int requested = *index;
    // From here the worker holds the index in use, also when the source was text or not given.
    w_.camera_source_index = static_cast<long long>(requested);
    line("Process0Worker.run() - requested camera index=" + str(requested));

    std::string backend_env = getenv("KESTROVIA_CAPTURE_BACKEND").value_or("");
    const auto first = backend_env.find_first_not_of(" \t\n\r\f\v");
    // Blanks at both ends are cut and the rest is put in upper case, so " dshow " selects DSHOW.
    backend_env = first == std::string::npos
                      ? ""
                      : backend_env.substr(first, backend_env.find_last_not_of(" \t\n\r\f\v") - first + 1);
    for (char& c : backend_env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<int> backends;
    if (backend_env == "DSHOW") {
      backends = {cv::CAP_DSHOW};
    } else if (backend_env == "MSMF") {
      backends = {cv::CAP_MSMF};
    } else if (backend_env == "DEFAULT" || backend_env == "ANY") {
      backends = {cv::CAP_ANY};
    } else {
      // An unset variable or an unknown name tries all three in this order, and the first that
      // opens and gives a picture wins.
      backends = {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY};
    }

    std::string selected_backend_name = "UNKNOWN";
    std::optional<int> selected_index;
    for (int backend : backends) {
      const std::string name = backend_name(backend);
      line("Process0Worker.run() - trying index=" + str(requested) + ", backend=" + name);
      standin::VideoCaptureRef cam = open_capture(requested, backend);
      if (!cam || !cam->isOpened()) {
        line("Process0Worker.run() - open failed index=" + str(requested) + ", backend=" + name);
        continue;
      }
      try {
        // A report for each attempt: one from a rejected backend must not end up in
        // capture_report_.
        CaptureReport cam_report;
        configure_camera(*cam, true, w_.camera_profile, &cam_report, setup_env_);
        // A backend can open the camera and still deliver nothing but black, so opening alone is
        // not enough to be chosen.
        if (looks_black(*cam)) {
          line("Process0Worker.run() - black frames index=" + str(requested) + ", backend=" + name);
          // Let go before the next backend tries to open the same device.
          cam->release();
          continue;
        }
        selected_backend_name = name;
        selected_index = requested;
        capture_report_ = cam_report;
        camera_ = std::move(cam);
        break;
      } catch (const std::exception& error) {
        // An exception while configuring or probing rules out this backend alone. The release may
        // throw too, and that is ignored so that the next one still gets its turn.
        line(std::string("Process0Worker.run() - exception while probing camera:\n") + error.what());
        try {
          cam->release();
        } catch (...) {
        }
      }
    }
    // Last resort, with the backend left to OpenCV. There is no test for black frames here, so a
    // camera in a dark room, turned down by each attempt above, can still be used.
    if (!camera_) {
      line("Process0Worker.run() - fallback open with default backend on index=" + str(requested));
      camera_ = open_capture(requested, std::nullopt);
      if (camera_ && camera_->isOpened()) {
        configure_camera(*camera_, true, w_.camera_profile, &capture_report_, setup_env_);
        selected_backend_name = "DEFAULT";
        selected_index = requested;
      }
    }
    // Covers both a null handle and one that did not open.
    if (!camera_ || !camera_->isOpened()) {
      line("Process0Worker.run() - ERROR: failed to open camera (requested index=" + str(requested) + ")");
      return kCouldNotOpen;
    }
    line("Process0Worker.run() - camera opened index=" + str(selected_index) + ", backend=" + selected_backend_name);
    dark_scene_report();
    target_period_ = 1.0 / constants_.CAM_FPS;
    // Due at once, so the first frame captured also goes to the analysis queue.
    next_due_ = now();
    return std::nullopt;
  }

  void dark_scene_report() {
    // A report that says nothing about the scene counts as not dark.
    if (!capture_report_.dark_scene.value_or(false)) return;
    // Stays at its default value when no gain was reported or the reported one is empty.
    TelemetryValue gain;
    if (capture_report_.warmup_gain) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, std::monostate>) gain = TelemetryValue(v);
          },
          *capture_report_.warmup_gain);
    }
    publish_runtime_telemetry(w_.telemetry_queue, "CaptureHealth",
                              {{"condition", "dark_scene"},
                               {"severity", "info"},
                               {"detail", TelemetryStats{{"warmup_gain", gain}}}},
                              constants_);
  }

  void baseline_frame() {
    target_frame_interval_ = 1.0 / constants_.CAM_FPS;
    last_frame_time_ = now();
    // Waits at most two seconds for a first frame. Its size becomes what contention_step()
    // compares later frames with; without one, the first frame seen there sets the size instead.
    const double deadline = now() + 2.0;
    while (now() < deadline && !stopping()) {
      if (std::optional<cv::Mat> frame = mac_cam_->get_frame()) {
        expected_dims_ = std::make_pair(frame->cols, frame->rows);
        line("Process0Worker.run() - Baseline frame dimensions: " + str(frame->cols) + "x" + str(frame->rows));
        _save_config_snapshot(*frame, getenv("KESTROVIA_SNAPSHOT_DIR"), out_);
        // One frame is enough for both the expected size and the configuration snapshot.
        break;
      }
      sleep(0.01);
    }
    if (!expected_dims_) line("Process0Worker.run() - WARNING: No baseline frame available yet");
  }

  // (false, none) alone on the direct frame queue.
  void signal_unusable() {
    // Waiting frames are removed first so that the reader meets the signal next and not old
    // pictures. The put does not wait, and a failure is ignored, so a stuck reader cannot hold up
    // the capture.
    drain(w_.direct_frame_queue);
    try {
      w_.direct_frame_queue.put_nowait(CaptureFrameMessage{false, cv::Mat()});
    } catch (const std::exception&) {
    }
  }

  // The reason goes to the session runner as a "Process0" record under key.
  void publish_failure(const char* key, const std::string& reason) {
    publish_runtime_telemetry(w_.telemetry_queue, "Process0", {{key, reason}}, constants_);
  }

  void failure_exit(const std::string& reason) {
    publish_failure("startup_error", reason);
    signal_unusable();
  }

  // ---- loop ----
  void loop() {
    while (true) {
      if (stopping()) break;
      if (w_.pause_event.is_set()) {
        line("Process0Worker.run() - Process0 is paused.");
        while (w_.pause_event.is_set() && !stopping()) idle(1.0);
        // Restarts the macOS pacing, so the first frame after a pause waits a full interval. The
        // other path needs no such step because send() limits how far next_due_ may lag.
        if (constants_.IS_MACOS) last_frame_time_ = now();
        if (stopping()) break;
      }
      cv::Mat frame;
      if (constants_.IS_MACOS) {
        // False means this pass has no frame to send; going back to the top checks stop and pause
        // again.
        if (!mac_take_frame(frame)) continue;
      } else {
        if (!other_take_frame(frame)) {
          // Just a lost camera ends the loop; a single failed read is tried again.
          if (camera_lost_) break;
          continue;
        }
      }
      ++frame_count_;
      ++captured_;
      camera_line(frame);
      const cv::Mat reduced = reduce_for_analysis(frame, constants_);
      send(frame, reduced);
      telemetry();
    }
  }

  bool mac_take_frame(cv::Mat& frame) {
    // The time spent on the previous frame counts towards the interval: at 30 frames a second,
    // with 10 ms already gone, the wait is about 23 ms.
    const double elapsed = now() - last_frame_time_;
    if (elapsed < target_frame_interval_) sleep(target_frame_interval_ - elapsed);
    last_frame_time_ = now();
    std::optional<cv::Mat> got = mac_cam_->get_frame();
    // Comes before the test for an empty result, because contention must be noticed and recovery
    // driven even while the camera delivers nothing.
    if (contention_step(got)) return false;
    if (!got) return false;
    frame = std::move(*got);
    return true;
  }

  bool other_take_frame(cv::Mat& frame) {
    if (camera_->read(frame) && !frame.empty()) {
      // The limit applies to failures in a row, so one good read starts the count afresh.
      failed_reads_ = 0;
      return true;
    }
    ++failed_reads_;
    if (failed_reads_ >= MAX_CONSECUTIVE_READ_FAILURES) {
      line("Process0Worker.run() - ERROR: camera delivered no frame in " + str(failed_reads_) + " reads");
      publish_failure("error", kStoppedDelivering);
      signal_unusable();
      // Tells loop() to end, and run() to return the reason, after the reason and the unusable
      // signal have gone out.
      camera_lost_ = true;
      return false;
    }
    // The wait doubles with each failure, 5 ms, 10 ms, 20 ms and so on, up to the maximum.
    sleep(std::min(0.005 * std::pow(2.0, failed_reads_ - 1), READ_FAILURE_MAX_BACKOFF_SEC));
    return false;
  }

  // True when the camera counts as contended: the pass ends here.
  bool contention_step(const std::optional<cv::Mat>& frame) {
    std::optional<std::pair<int, int>> frame_dims;
    if (frame) frame_dims = std::make_pair(frame->cols, frame->rows);
    // Takes effect when baseline_frame() ran out of time without a frame.
    if (!expected_dims_ && frame_dims) expected_dims_ = frame_dims;
    const bool in_use_elsewhere = mac_cam_->is_in_use_by_another_app();
    // Without a frame or an expected size there is nothing to compare, and just the in-use flag
    // can raise contention.
    const bool dims_mismatch = frame_dims && expected_dims_ && *frame_dims != *expected_dims_;
    // contended_ latches: once set, a free camera or a matching size does not clear it, only a
    // successful recovery_attempt() does. The line is therefore printed once per episode.
    if ((in_use_elsewhere || dims_mismatch) && !contended_) {
      contended_ = true;
      line("Process0Worker.run() - Camera contention detected (in_use=" + str(in_use_elsewhere) +
           ", dims=" + dims_text(frame_dims) + ", expected=" + dims_text(expected_dims_) + ")");
    }
    if (!contended_) return false;
    // Repeated on every contended pass, so the display keeps being told and the analysis queue
    // holds no frames from before the contention.
    signal_unusable();
    drain(w_.output_queue);
    // At least one second lies between the starts of two attempts.
    if (now() - last_recovery_attempt_ >= 1.0) recovery_attempt();
    sleep(0.01);
    return true;
  }

  void recovery_attempt() {
    // Noted at the start, so an attempt that itself lasts a second may be followed by the next one
    // straight away.
    last_recovery_attempt_ = now();
    line("Process0Worker.run() - Attempting camera recovery...");
    try {
      // An error while stopping is logged and does not prevent the restart below.
      mac_cam_->stop_capture();
    } catch (const std::exception& error) {
      line(std::string("Process0Worker.run() - Recovery stop_capture error: ") + error.what());
    }
    bool recovered = false;
    try {
      if (mac_cam_->start_capture()) {
        // The restarted capture has one second to deliver a new frame, and a stop ends the wait
        // early.
        const double recovery_deadline = now() + 1.0;
        while (now() < recovery_deadline && !stopping()) {
          // Only a frame of the restarted capture counts; the slot keeps older ones.
          if (std::optional<platform::macos::FrameRead> candidate = mac_cam_->get_new_frame()) {
            const std::pair<int, int> candidate_dims{candidate->frame.cols, candidate->frame.rows};
            // A new frame is not enough by itself: the camera must also be free, or the wait goes
            // on.
            if (!mac_cam_->is_in_use_by_another_app()) {
              // The size after the restart becomes the expected one; keeping the old size would
              // report contention again on the next frame if the camera came back with another.
              expected_dims_ = candidate_dims;
              recovered = true;
              break;
            }
          }
          sleep(0.01);
        }
      }
    } catch (const std::exception& error) {
      line(std::string("Process0Worker.run() - Recovery start_capture error: ") + error.what());
    }
    if (recovered) {
      contended_ = false;
      line("Process0Worker.run() - Camera recovery succeeded (" + str(expected_dims_->first) + "x" +
           str(expected_dims_->second) + ")");
    }
  }

  void camera_line(const cv::Mat& frame) {
    const std::string res = str(frame.cols) + "x" + str(frame.rows);
    if (constants_.IS_MACOS) {
      // One line for every CAM_FPS frames, about one a second at the nominal rate.
      if (frame_count_ % constants_.CAM_FPS != 0) return;
      const std::optional<platform::macos::FrameMetadata> metadata = mac_cam_->get_metadata();
      if (!metadata || metadata->empty()) {
        line("Frame: " + str(frame_count_) + " | " + res + " | No metadata");
        return;
      }
      // A value that cannot be shown costs this log line but not the frame, which is still sent.
      try {
        const auto& m = *metadata;
        const std::string text = telemetry_time_stamp(wall_now()) + " | Frame: " + str(frame_count_) +
                                 " | Res: " + res + " | AE: " + metadata_value_text(m, "AEAverage") + "/" +
                                 metadata_value_text(m, "AETarget") + " | AGC: " + metadata_value_text(m, "AGC") +
                                 " | Lux: " + metadata_value_text(m, "LuxLevel") +
                                 " | isp: " + metadata_value_text(m, "ispDGain") +
                                 " | sensor: " + metadata_value_text(m, "sensorDGain") +
                                 " | conv: " + metadata_value_text(m, "ConversionGain");
        line(text);
      } catch (const std::exception& error) {
        line("Frame: " + str(frame_count_) + " | Metadata error: " + error.what());
      }
      return;
    }
    // Here the spacing is a fixed 30 frames, whatever CAM_FPS is.
    if (frame_count_ % 30 != 0) return;
    try {
      const double exposure = camera_->get(cv::CAP_PROP_EXPOSURE);
      const double gain = camera_->get(cv::CAP_PROP_GAIN);
      line(telemetry_time_stamp(wall_now()) + " | Frame: " + str(frame_count_) + " | Res: " + res +
           " | Exposure: " + textform::fixed(exposure, 4) + " | Gain: " + textform::fixed(gain, 2) +
           " | Brightness: " + textform::fixed(mean_intensity(frame), 2));
    } catch (const std::exception& error) {
      line("Frame: " + str(frame_count_) + " | Windows camera telemetry error: " + error.what());
    }
  }

  void send(const cv::Mat& frame, const cv::Mat& reduced) {
    if (constants_.IS_MACOS) {
      // Frames the display has not taken yet are discarded and counted as dropped, so it gets the
      // newest picture rather than a backlog.
      direct_dropped_ += drain(w_.direct_frame_queue);
      w_.direct_frame_queue.put(CaptureFrameMessage{true, frame});
      ++direct_enqueued_;
      w_.output_queue.put(CaptureFrameMessage{true, reduced});
      ++pipeline_enqueued_;
      return;
    }
    // Read before the put, so time spent putting the full frame does not shift the analysis
    // schedule.
    const double noted = now();
    w_.direct_frame_queue.put(CaptureFrameMessage{true, frame});
    ++direct_enqueued_;
    // Thins the analysis feed to CAM_FPS while the direct queue gets every frame. With CAM_FPS at
    // 30 and a camera delivering 60 frames a second, about every second frame is passed on. Moving
    // next_due_ by whole periods rather than from the current time keeps small delays from adding
    // up.
    if (noted >= next_due_) {
      w_.output_queue.put(CaptureFrameMessage{true, reduced});
      ++pipeline_enqueued_;
      // After a slow stretch the feed catches up by one frame at most, never in a burst.
      next_due_ = std::max(next_due_ + target_period_, noted - target_period_);
    }
  }

  void telemetry() {
    const double t = now();
    const double elapsed = t - telemetry_last_;
    if (elapsed < constants_.RUNTIME_TELEMETRY_INTERVAL_SEC) return;
    // Rates use the time that really passed, not the configured interval: 165 frames in 5.5 s give
    // 30. The two queue sizes are momentary readings.
    publish_runtime_telemetry(w_.telemetry_queue, "Process0",
                              {{"capture_fps", captured_ / elapsed},
                               {"pipeline_fps", pipeline_enqueued_ / elapsed},
                               {"direct_fps", direct_enqueued_ / elapsed},
                               {"pipeline_drop_fps", pipeline_dropped_ / elapsed},
                               {"direct_drop_fps", direct_dropped_ / elapsed},
                               {"pipeline_q", safe_queue_size(w_.output_queue)},
                               {"direct_q", safe_queue_size(w_.direct_frame_queue)}},
                              constants_);
    // Uses the time read above, so the time spent publishing belongs to the next interval and none
    // is lost.
    telemetry_last_ = t;
    captured_ = pipeline_enqueued_ = pipeline_dropped_ = direct_enqueued_ = direct_dropped_ = 0;
  }

  // Requires a camera that was opened, as it uses mac_cam_ or camera_ unchecked; run() calls it
  // just after a successful opening.
  void cleanup() {
    line("Process0Worker.run() - Process0 ending...");
    _release_queues(w_.direct_frame_queue, w_.output_queue, w_.telemetry_queue);
    if (constants_.IS_MACOS) {
      mac_cam_->stop_capture();
      line("Process0Worker.run() - MacCamera capture stopped");
    } else {
      // Before the release, because settings can be written only while the capture is open.
      restore_camera_defaults(*camera_, false, &out_);
      camera_->release();
      line("Process0Worker.run() - Camera released");
    }
    line("Process0Worker.run() - Process0 ended.");
  }

  Process0Worker& w_;
  const CaptureEnvironment& env_;
  const Constants& constants_;
  std::ostream& out_;
  CameraSetupEnvironment setup_env_;

  // Runs on over the whole run and numbers the log lines, while the counters below start again
  // with each telemetry record.
  long long frame_count_ = 0;
  double telemetry_last_ = 0;
  long long captured_ = 0;
  long long pipeline_enqueued_ = 0;
  long long pipeline_dropped_ = 0;
  long long direct_enqueued_ = 0;
  long long direct_dropped_ = 0;
  // Filled while the camera is set up and read once by dark_scene_report().
  CaptureReport capture_report_;

  std::unique_ptr<MacCamera> mac_cam_;
  // Width and height, in that order.
  std::optional<std::pair<int, int>> expected_dims_;
  bool contended_ = false;
  // The 0.0 lets the first attempt start without delay once the clock reads a second or more.
  double last_recovery_attempt_ = 0.0;
  double target_frame_interval_ = 0;
  double last_frame_time_ = 0;

  standin::VideoCaptureRef camera_;
  double target_period_ = 0;
  // The time from which the next frame may go to the analysis queue; used on the OpenCV path
  // alone.
  double next_due_ = 0;
  int failed_reads_ = 0;
  bool camera_lost_ = false;
};

}  // namespace

void Process0Worker::run() {
  // One frame at a time on this thread: a pool of OpenCV's beside the other workers' costs
  // more CPU than it saves.
  cv::setNumThreads(0);
  // The temporary environment lives until run_with() has returned, which the reference kept in
  // CaptureRun relies on.
  if (const std::optional<std::string> failure = run_with(CaptureEnvironment{})) throw CaptureFailure(*failure);
}

// Each call starts with fresh counters and contention state. The worker's camera_source_index is
// the exception: opening rewrites it, and a later call would start from the new value.
std::optional<std::string> Process0Worker::run_with(const CaptureEnvironment& env) {
  return CaptureRun(*this, env).run();
}

}  // namespace kestrovia
