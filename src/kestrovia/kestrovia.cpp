/*
 * Runs one session at a time: starts the worker pipeline and the outputs, loops over frames,
 * measurements and telemetry, then shuts everything down. Kestrovia's constructor fills in the
 * parts that the caller left out, and run() hands them to a Session that lives for that call.
 * Session::run() calls start_up(), repeats pass() until it returns false and goes on to
 * shut_down() even after an exception. The loop ends on the stop button, on the watchdog's verdict
 * or on a worker that has ended or reported a failure.
 */
#include "kestrovia/kestrovia.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <typeinfo>
#include <variant>

#include "kestrovia/processes/telemetry.h"
#include "kestrovia/session/performance_watchdog.h"
#include "kestrovia/session/platform_outputs.h"
#include "kestrovia/session/session_display.h"
#include "kestrovia/session/telemetry_summary.h"
#include "kestrovia/session/worker_pipeline.h"
#include "textform/textform.h"

namespace kestrovia {

namespace {

void say(const std::string& line) {
  // Text and line break go out in one write, and the flush shows the line at once even when
  // standard output is a pipe.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point to_time_point(double seconds) {
  // The cast drops what is finer than one tick of the system clock.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string source_text(const CameraSource& source) {
  if (const auto* index = std::get_if<long long>(&source)) return std::to_string(*index);
  if (const auto* uid = std::get_if<std::string>(&source)) return *uid;
  return textform::none();
}

std::string source_type(const CameraSource& source) {
  if (std::holds_alternative<long long>(source)) return "int";
  if (std::holds_alternative<std::string>(source)) return "str";
  return "NoneType";
}

std::string error_text(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the message behind an exception_ptr; the pointer must not be
    // null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// "exit code 1", "killed by signal 9".
std::string exit_text(int exitcode) {
  if (exitcode < 0) return "killed by signal " + std::to_string(-exitcode);
  return "exit code " + std::to_string(exitcode);
}

// The worker that publishes under a telemetry component, none for other components.
std::optional<std::string> worker_of_component(const std::string& component) {
  static const std::pair<const char*, const char*> kWorkers[] = {
      {"Process0", "capture"}, {"ProcessA", "analysis"}, {"ProcessB", "measure"}, {"ProcessC", "recording"}};
  for (const auto& [name, worker] : kWorkers) {
    if (component == name) return worker;
  }
  return std::nullopt;
}

// The text on one line: every run of blanks and line breaks one space, none at the ends.
std::string one_line(const std::string& text) {
  std::string line;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once a further character follows, which drops it at both
    // ends: " a \n b " gives "a b".
    if (blank && !line.empty()) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

// Why a worker's failure record says it stopped (on one line): "start-up failed: " and the
// reason of a `startup_error`, the reason of an `error`; none for any other record.
std::optional<std::string> failure_reason(const TelemetryStats& stats) {
  for (const auto& [key, value] : stats) {
    if (key != "startup_error" && key != "error") continue;
    const auto* text = std::get_if<std::string>(&value.value);
    // A value under one of these keys that is not text is passed over; the first text in the order
    // of the record wins.
    if (!text) continue;
    return key == "startup_error" ? "start-up failed: " + one_line(*text) : one_line(*text);
  }
  return std::nullopt;
}

std::string worker_stopped_text(const std::string& worker, const std::string& how) {
  return "the " + worker + " process stopped (" + how + ")";
}

}  // namespace

std::string session_file_name(std::chrono::system_clock::time_point start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  // Local time, not UTC, to the second: month, day, four-digit year, then the time.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m_%d_%Y_%H_%M_%S", &local);
  return std::string("kvData_") + stamp + ".csv";
}

// One session: its state lives as long as run().
class Kestrovia::Session {
 public:
  Session(Kestrovia& runner, SessionParts& parts, const Constants& constants)
      : runner_(runner), parts_(parts), constants_(constants) {}

  void run();

 private:
  void start_up();
  bool pass();  // false: leave the display loop
  void take_telemetry();
  void handle_frame();
  // Ends the session for a worker that stopped by itself: one line and the status text.
  void end_for_stopped_worker(const std::string& what);
  void shut_down(bool stopped_cleanly);
  double now() const { return parts_.wall_now(); }

  Kestrovia& runner_;
  SessionParts& parts_;
  const Constants& constants_;
  std::unique_ptr<SessionPipeline> pipeline_;
  // This flag and the next are set just before the start they stand for, so that shut_down() also
  // cleans up after a start that threw halfway.
  bool workers_started_ = false;
  bool server_started_ = false;
  // Declared before display_, which is given a raw pointer to it, and therefore destroyed after
  // it.
  std::unique_ptr<VirtualCameraSink> virtual_cam_;
  std::unique_ptr<SessionDisplay> display_;
  std::unique_ptr<PerformanceWatchdog> watchdog_;
  WorkerTelemetry latest_worker_telemetry_;
  // Wall-clock seconds of the last summary, or of the end of start-up before the first one.
  double telemetry_last_ = 0.0;
  std::optional<std::string> worker_failure_;  // from a worker's failure record
};

void Kestrovia::Session::run() {
  bool stopped_cleanly = false;
  try {
    start_up();
    while (pass()) {
    }
    // Reached whichever way pass() ended the loop, a stopped worker included; only an exception
    // leaves it false, and shut_down() then skips the upload.
    stopped_cleanly = true;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Building or printing the message can throw as well, and that must not keep shut_down() from
    // running.
    try {
      say("[Kestrovia] Session ended by an error: " + error_text(error));
    } catch (...) {
    }
  }
  shut_down(stopped_cleanly);
}

void Kestrovia::Session::start_up() {
  say("[Kestrovia] run() called");
  // Set before the pipeline is made, because the SessionConfig below carries this name to it.
  runner_.output_file = session_file_name(to_time_point(now()));
  say("[Kestrovia] output_file set to " + runner_.output_file);
  say("[Kestrovia] camera_source_index: " + source_text(runner_.get_camera_source_callback()));

  // The line logged next, the profile lookup and the pipeline share this one reading of the
  // callback.
  const CameraSource camera_source_index = runner_.get_camera_source_callback();
  say("kestrovia.Kestrovia.run() - camera_source_index from callback = " + source_text(camera_source_index) + " (" +
      source_type(camera_source_index) + ")");

  std::optional<CameraProfile> camera_profile;
  // On other systems the profile stays none, and the pipeline is configured without one.
  if (constants_.IS_MACOS || constants_.IS_WINDOWS) camera_profile = parts_.resolve_camera_profile(camera_source_index);
  if (camera_profile) {
    say("[Kestrovia] camera profile: " + camera_profile->_matched + " (gain_cap=" + textform::str(camera_profile->gain_cap) +
        ", red_band=" + textform::str(camera_profile->face_red_low) + "-" + textform::str(camera_profile->face_red_high) +
        ")");
  }

  pipeline_ = parts_.make_pipeline(SessionConfig{camera_source_index, camera_profile, runner_.output_file});

  say("[Kestrovia] starting worker processes");
  // Set before the call: if start_workers() throws after starting some workers, shut_down() still
  // joins and terminates them.
  workers_started_ = true;
  pipeline_->start_workers();
  say("[Kestrovia] worker processes started: process0, processA, processB, processC");

  if (FrameServer* server = parts_.websocket_server.get()) {
    server_started_ = true;
    // A server that reports failure does not end the session; an exception from it does, through
    // the handler in run().
    const bool started = server->start();
    const std::string address = "ws://127.0.0.1:" + std::to_string(server->port().value_or(constants_.WS_SERVER_PORT));
    if (started) {
      say("[Kestrovia] WebSocket server started on " + address);
    } else {
      say("[Kestrovia] WebSocket server could not start on " + address + " - frames reach the preview only.");
    }
  }

  try {
    const VirtualCameraOpener& open_virtual_cam = *parts_.open_virtual_cam;
    // An opener can be present yet empty, which stands for no backend; the throw leads into the
    // same preview-only path as a backend that fails to open.
    if (!open_virtual_cam) throw std::runtime_error("Virtual camera backend not available");
    virtual_cam_ = open_virtual_cam(constants_.VIRTUAL_CAM_WIDTH, constants_.VIRTUAL_CAM_HEIGHT,
                                           constants_.VIRTUAL_CAM_FPS);
    say("[Kestrovia] Virtual camera initialized (backend: " + virtual_cam_->backend().value_or("unknown") + ")");
  } catch (const std::exception& error) {
    // The camera may already be assigned when backend() throws, so it is dropped here and the
    // display gets a null sink.
    virtual_cam_.reset();
    say(std::string("[Kestrovia] Virtual camera unavailable: ") + error.what() + " - running preview-only.");
  }

  DisplayTargets targets;
  targets.server = parts_.websocket_server.get();
  targets.sink = virtual_cam_.get();
  targets.update_frame = runner_.update_frame_callback;
  targets.update_label = runner_.update_label_callback;
  interprocess::Event overlay = runner_.overlay_toggle_button_event;
  // The event handle is captured by value, so the check does not depend on the runner's member; a
  // handle that refers to no event counts as not toggled.
  targets.overlay_toggled = [overlay] { return overlay && overlay.is_set(); };
  display_ = std::make_unique<SessionDisplay>(std::move(targets), constants_);
  // Counted from here, so the time spent starting workers does not bring the first summary
  // forward.
  telemetry_last_ = now();
  watchdog_ = std::make_unique<PerformanceWatchdog>(now(), constants_);
}

void Kestrovia::Session::take_telemetry() {
  // Empties the queue on each call, so the table below ends up with the newest record of a
  // component.
  while (std::optional<TelemetryRecord> payload = pipeline_->take_telemetry()) {
    if (payload->component == "CaptureHealth") {
      std::optional<std::string> cond;
      for (const auto& [key, value] : payload->stats) {
        if (key != "condition") continue;
        if (const auto* text = std::get_if<std::string>(&value.value)) cond = *text;
      }
      // Called for a record without a text condition too, then with none. These records do not
      // enter the summary table.
      display_->note_capture_condition(cond);
    } else {
      const std::optional<std::string> worker = worker_of_component(payload->component);
      const std::optional<std::string> reason = failure_reason(payload->stats);
      // The first failure is kept: if capture fails and analysis then fails as a result, the
      // session names capture.
      if (worker && reason && !worker_failure_) worker_failure_ = worker_stopped_text(*worker, *reason);
      latest_worker_telemetry_[payload->component] = payload->stats;
    }
  }
}

// One turn of the display loop. Worker failures come first, then the summary and the watchdog,
// then the frame, and last the stop button. Every path that returns false has set the pipeline's
// stop event before.
bool Kestrovia::Session::pass() {
  take_telemetry();
  const std::optional<WorkerEnd> ended = pipeline_->ended_worker();
  // The record a worker sent just before it ended may have come in since the take above.
  if (ended && !worker_failure_) take_telemetry();

  // A worker that ended, however, ends the session before anything of it is shown as current.
  if (worker_failure_) {
    // The worker's own reason is preferred to the bare exit code below, and it ends the session
    // even if the process has not yet been seen to end.
    end_for_stopped_worker(*worker_failure_);
    return false;
  }
  if (ended) {
    end_for_stopped_worker(worker_stopped_text(ended->worker, exit_text(ended->exitcode)));
    return false;
  }

  const double pass_now = now();
  // With an interval of 5 and the last summary at 100.0, a pass at 104.9 sends none and one at
  // 105.0 does.
  const bool summary_due = constants_.ENABLE_RUNTIME_TELEMETRY &&
                           pass_now - telemetry_last_ >= constants_.RUNTIME_TELEMETRY_INTERVAL_SEC;
  // Read once, so that the summary and the watchdog judge the same numbers.
  const QueueDepths depths = pipeline_->depths();
  if (summary_due) {
    emit_runtime_telemetry("Telemetry", {{"summary", telemetry_summary(depths, latest_worker_telemetry_)}},
                           to_time_point(pass_now), constants_);
    telemetry_last_ = pass_now;
  }

  const WatchdogVerdict verdict = watchdog_->check(pass_now, depths);
  // Lines and alerts go out before end_session is looked at, so the user still gets the reason for
  // a session that the watchdog ends.
  for (const WatchdogAction& action : verdict.actions) {
    if (action.line) say(*action.line);
    if (action.alert && runner_.performance_alert_callback) runner_.performance_alert_callback(*action.alert);
  }
  if (verdict.end_session) {
    pipeline_->set_stop();
    return false;
  }
  // Between checks the display keeps the lag from the last one.
  if (verdict.checked) display_->set_video_lag(verdict.video_lag);

  handle_frame();

  // Every pass ends with the stop check, busy passes included.
  if (runner_.stop_button_event.is_set()) {
    pipeline_->set_stop();
    return false;
  }
  return true;
}

void Kestrovia::Session::end_for_stopped_worker(const std::string& what) {
  const std::string status = "Session ended: " + what + ".";
  // Kept in the runner because the Session is gone when run() returns; the next run() that is
  // accepted clears it.
  runner_.worker_end_status_ = status;
  say("[Kestrovia] " + status);
  // Set before the callback, so the other workers can wind down while the label is updated. The
  // text reads, for example, "Session ended: the capture process stopped (exit code 1)."
  pipeline_->set_stop();
  if (runner_.update_label_callback) runner_.update_label_callback(status);
}

// Shows the newest frame together with the measurements that wait. Without a usable frame it
// returns early and leaves the measurements in their queue for a later pass.
void Kestrovia::Session::handle_frame() {
  const std::optional<CameraFrame> latest_item = pipeline_->take_newest_frame();
  if (!latest_item) {
    // Gives the processor 5 ms of rest; without it the loop would spin while no frame arrives.
    parts_.sleep(0.005);
    return;
  }
  // An item can arrive without a picture; the camera then counts as busy, and no measurement is
  // taken.
  if (!latest_item->ret || latest_item->frame.empty()) {
    display_->show_camera_busy();
    if (constants_.IS_MACOS) parts_.sleep(0.010);
    return;
  }
  const cv::Mat& latest_frame = latest_item->frame;

  if (constants_.IS_MACOS) {
    if (!pipeline_->measurement_waiting()) {
      display_->show_frame(latest_frame);
      return;
    }
    // Every waiting measurement moves the meter and the banner in turn, so that the loop
    // catches up with the recording worker instead of trailing it by a growing backlog;
    // the newest is drawn. The bound keeps one pass short when the workers outpace it.
    constexpr int kMaxMeasurementsPerPass = 64;
    bool taken = false;
    // The first round relies on the check made above, later rounds ask again. With 70 waiting,
    // this pass applies 64 and leaves 6 for the next pass that has a frame.
    for (int i = 0; i < kMaxMeasurementsPerPass && (i == 0 || pipeline_->measurement_waiting()); ++i) {
      std::optional<Measurement> measurement = pipeline_->take_measurement();
      // A take can come back empty although one was reported waiting; if that happens in the first
      // round, the frame is shown as unmeasured.
      if (!measurement) break;
      display_->apply_measurement(measurement->data_dict, measurement->display_dict, now());
      taken = true;
    }
    if (taken) {
      display_->show_measured_frame(latest_frame);
    } else {
      display_->show_frame(latest_frame);
    }
    return;
  }

  std::optional<Measurement> latest_c;
  // Here only the newest measurement counts: of three waiting, the first two are dropped without
  // reaching the display.
  while (pipeline_->measurement_waiting()) {
    std::optional<Measurement> measurement = pipeline_->take_measurement();
    if (!measurement) break;
    latest_c = std::move(measurement);
  }
  if (!latest_c) {
    display_->show_frame(latest_frame);
    return;
  }
  display_->apply_measurement(latest_c->data_dict, latest_c->display_dict, now());
  display_->show_measured_frame(latest_frame);
}

// Also runs after a start_up() that broke off, so each part is touched only if it exists or its
// start was tried. The order matters: the stop event comes before the join, the join before the
// terminate, and the queues are drained last.
void Kestrovia::Session::shut_down(bool stopped_cleanly) {
  // Each step runs whatever the previous one did, so that nothing is left running.
  const auto step = [](const char* what, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // The report itself may throw; swallowing that lets the remaining steps run.
      try {
        say(std::string("[Kestrovia] shutdown: ") + what + " failed: " + error_text(error));
      } catch (...) {
      }
    }
  };

  if (virtual_cam_) {
    // The outcome of closing is dropped without a line, unlike that of the steps below.
    try {
      virtual_cam_->close();
    } catch (...) {
    }
  }
  // pass() has set this already when it ended the loop, but not when an exception did; without it
  // the workers would not be told to stop before the join.
  if (pipeline_) step("stop event", [&] { pipeline_->set_stop(); });
  if (server_started_) {
    step("frame server", [&] {
      say("[Kestrovia] Stopping WebSocket server...");
      parts_.websocket_server->stop();
    });
  }
  if (pipeline_ && workers_started_) {
    // Gives the workers time to finish by themselves, so that the terminate step is left with
    // those that did not.
    step("worker join", [&] {
      pipeline_->join_workers(constants_.CAMERA_WORKER_JOIN_TIMEOUT_SEC, constants_.WORKER_JOIN_TIMEOUT_SEC);
    });
    step("worker terminate", [&] { pipeline_->terminate_stragglers(); });
  }
  // Runs even when no worker was started, and after the join and terminate steps, when workers
  // should no longer be adding items.
  if (pipeline_) step("queue drain", [&] { pipeline_->drain_queues(); });
  // Needs all three: a session ended by an exception uploads nothing, nor does one with logging or
  // upload switched off.
  if (stopped_cleanly && constants_.ENABLE_SESSION_LOGGING && constants_.ENABLE_AWS_UPLOAD) {
    step("upload", [&] { parts_.upload(runner_.user_credentials); });
  }
}

// Takes over the callbacks and parts, then fills each gap with the real implementation, so a
// caller can replace single parts. constants_ is initialised from parts_, so parts_ has to be
// declared before it in the class. Some defaults capture this and therefore need the object to
// stay where it is.
Kestrovia::Kestrovia(interprocess::Event stop_button_event_in, interprocess::Event overlay_toggle_button_event_in,
                     std::function<void(const cv::Mat&)> update_frame_callback_in,
                     std::function<void(const std::string&)> update_label_callback_in,
                     std::function<CameraSource()> get_camera_source_callback_in, UserCredentials user_credentials_in,
                     std::function<void(const std::string&)> performance_alert_callback_in,
                     std::function<void()> capture_alert_callback_in, SessionParts parts)
    : stop_button_event(std::move(stop_button_event_in)),
      overlay_toggle_button_event(std::move(overlay_toggle_button_event_in)),
      update_frame_callback(std::move(update_frame_callback_in)),
      update_label_callback(std::move(update_label_callback_in)),
      get_camera_source_callback(std::move(get_camera_source_callback_in)),
      user_credentials(std::move(user_credentials_in)),
      performance_alert_callback(std::move(performance_alert_callback_in)),
      capture_alert_callback(std::move(capture_alert_callback_in)),
      parts_(std::move(parts)),
      constants_(parts_.constants ? *parts_.constants : Constants::get()) {
  if (!parts_.wall_now) parts_.wall_now = system_seconds;
  if (!parts_.sleep) {
    parts_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
  // Filled only when absent; start_up() then calls it without checking.
  if (!parts_.resolve_camera_profile) {
    parts_.resolve_camera_profile = [this](const CameraSource& source) {
      return kestrovia::resolve_camera_profile(source, constants_);
    };
  }
  if (!parts_.upload) parts_.upload = [](const UserCredentials& credentials) { uploadToAWS(credentials); };
  if (!parts_.make_pipeline) {
    parts_.make_pipeline = [this](const SessionConfig& config) { return make_worker_pipeline(config, constants_); };
  }
  // Outside macOS even a server passed in by the caller is dropped, and start_up() then finds a
  // null pointer and starts none.
  if (!constants_.IS_MACOS) {
    parts_.websocket_server.reset();
  } else if (!parts_.websocket_server) {
    parts_.websocket_server = std::make_unique<WebSocketFrameOutput>("127.0.0.1", 8765, 85);
  }
  // Tests whether an opener was given at all: one that was given but is empty stays, and makes the
  // session run preview-only.
  if (!parts_.open_virtual_cam) parts_.open_virtual_cam = platform_virtual_camera(constants_);
}

void Kestrovia::run() {
  bool expected = false;
  // Of several threads calling at once, one changes false to true; the others are refused and
  // return without waiting.
  if (!running_.compare_exchange_strong(expected, true)) {
    say("[Kestrovia] run() refused: the previous session is still ending");
    return;
  }
  // Clears the flag on every way out. It is destroyed after the temporary Session below, so a new
  // run() gets in only when the old pipeline and display are gone.
  struct Ended {
    std::atomic<bool>& running;
    ~Ended() { running = false; }
  } ended{running_};
  // Done after the flag is won, so a refused call does not wipe the status of the session still
  // ending.
  worker_end_status_.reset();
  Session(*this, parts_, constants_).run();
}

}  // namespace kestrovia
