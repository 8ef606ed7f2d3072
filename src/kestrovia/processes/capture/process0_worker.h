// The capture worker: opens the session's camera, configures it and feeds every frame to
// the display (direct frame queue) and a reduced copy, at most CAM_FPS a second, to the
// analysis ("P0->A").
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "constants.h"
#include "interprocess/event.h"
#include "interprocess/process.h"
#include "interprocess/queue.h"
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "kestrovia/processes/capture/capture_frame_message.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/telemetry.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "kestrovia/util/camera_lock/capture_report.h"
#include "standin/opencv_capture/video_capture.h"

namespace kestrovia {

using DirectFrameQueue = interprocess::Queue<CaptureFrameMessage>;
using CaptureOutputQueue = CountedQueue<CaptureFrameMessage>;

// Locks an external webcam's exposure and white balance (macOS); fills the report at the
// end of a complete lock. Unset: the platform layer's lock_external_camera.
using ExternalCameraLock = std::function<void(platform::macos::MacCamera& camera,
                                              const std::optional<CameraProfile>& camera_profile,
                                              CaptureReport& capture_report, bool debug_mode)>;

// What the capture run takes from its surroundings. Empty members: the steady clock, thread
// sleeps, the system clock, Constants::get(), standard output, the process environment, the
// capture stand-in's opener and the external-camera lock of the platform layer.
struct CaptureEnvironment {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  const Constants* constants = nullptr;
  std::ostream* out = nullptr;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<standin::VideoCaptureRef(int index, std::optional<int> api)> open_capture;
  ExternalCameraLock lock_external_camera;
};

// Consecutive failed reads after which the camera counts as lost (OpenCV path).
constexpr int MAX_CONSECUTIVE_READ_FAILURES = 50;
// Longest pause between two failed reads; the pause doubles from 5 ms up to it.
constexpr double READ_FAILURE_MAX_BACKOFF_SEC = 0.25;

// The camera could not be used; what() says why in the user's words.
class CaptureFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When the camera cannot be opened or started, or stops delivering frames (OpenCV path), the
// reason is published as a "Process0" telemetry record (`startup_error` while opening, `error`
// afterwards) and the process ends with exit code 1.
class Process0Worker : public interprocess::Worker<Process0Worker> {
 public:
  static constexpr const char* worker_class = "Process0Worker";

  Process0Worker() = default;
  Process0Worker(DirectFrameQueue direct_frame_queue, CaptureOutputQueue output_queue,
                 interprocess::Event pause_event, interprocess::Event stop_event, CameraSource camera_source_index,
                 TelemetryQueue telemetry_queue = TelemetryQueue(),
                 std::optional<CameraProfile> camera_profile = std::nullopt);

  template <typename F>
  void fields(F& f) {
    f(direct_frame_queue, output_queue, pause_event, stop_event, camera_source_index, telemetry_queue, camera_profile);
  }

  void run() override;
  // The application has ended: the worker stops as on a session stop.
  void on_parent_ended() override { stop_event.set(); }
  // The body of run with its surroundings given; why the camera could not be used, none
  // when the run ended on a stop.
  std::optional<std::string> run_with(const CaptureEnvironment& env);

  DirectFrameQueue direct_frame_queue;
  CaptureOutputQueue output_queue;
  interprocess::Event pause_event;
  interprocess::Event stop_event;
  CameraSource camera_source_index;
  TelemetryQueue telemetry_queue;
  std::optional<CameraProfile> camera_profile;
};

// The reduced copy for the analysis: width and height divided by the factor (remainder
// dropped), area or linear interpolation; the frame itself for a factor of 1 or less.
cv::Mat reduce_for_analysis(const cv::Mat& frame, const Constants& constants);

}  // namespace kestrovia
