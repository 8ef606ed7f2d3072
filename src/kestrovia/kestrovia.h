// The session runner: one measurement session per run() call, on the calling thread, from
// the first queue to the last drain.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"
#include "interprocess/event.h"
#include "kestrovia/session/frame_outputs.h"
#include "kestrovia/session/session_pipeline.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "kestrovia/util/upload/session_upload.h"

namespace kestrovia {

// What start-up hands to the pipeline it creates.
struct SessionConfig {
  CameraSource camera_source_index;
  std::optional<CameraProfile> camera_profile;
  std::string output_file;
};

// The parts a session is made of. Empty members take the real ones: the worker processes,
// the frame server on 127.0.0.1:8765 (macOS), the platform's virtual camera sink, the
// profile lookup, the system clock, thread sleeps, the session upload and Constants::get().
struct SessionParts {
  const Constants* constants = nullptr;
  std::function<std::unique_ptr<SessionPipeline>(const SessionConfig&)> make_pipeline;
  std::unique_ptr<FrameServer> websocket_server;
  // The sink's opener; an empty opener stands for a system without a sink library, which
  // start-up reports as "Virtual camera backend not available".
  std::optional<VirtualCameraOpener> open_virtual_cam;
  std::function<std::optional<CameraProfile>(const CameraSource&)> resolve_camera_profile;
  std::function<double()> wall_now;  // seconds since the epoch
  std::function<void(double)> sleep;
  std::function<void(const UserCredentials&)> upload;
};

class Kestrovia {
 public:
  Kestrovia(interprocess::Event stop_button_event, interprocess::Event overlay_toggle_button_event,
            std::function<void(const cv::Mat&)> update_frame_callback,
            std::function<void(const std::string&)> update_label_callback,
            std::function<CameraSource()> get_camera_source_callback, UserCredentials user_credentials,
            std::function<void(const std::string&)> performance_alert_callback = nullptr,
            std::function<void()> capture_alert_callback = nullptr, SessionParts parts = {});

  // Runs one whole session and returns after its shutdown. Never throws: a failure is
  // reported and the session is shut down. Refused while an earlier run is still ending.
  void run();

  std::string output_file = "no_date_found";
  interprocess::Event stop_button_event;
  interprocess::Event overlay_toggle_button_event;
  std::function<void(const cv::Mat&)> update_frame_callback;
  std::function<void(const std::string&)> update_label_callback;
  std::function<CameraSource()> get_camera_source_callback;
  UserCredentials user_credentials;
  std::function<void(const std::string&)> performance_alert_callback;
  std::function<void()> capture_alert_callback;

  // The frame server on macOS, none elsewhere; it outlives the sessions.
  FrameServer* websocket_server() const { return parts_.websocket_server.get(); }

  // The status text of the latest session when it ended because a worker stopped ("Session
  // ended: the analysis process stopped (killed by signal 9)."), none otherwise. Read it
  // once run() has returned.
  const std::optional<std::string>& worker_end_status() const { return worker_end_status_; }

 private:
  class Session;
  SessionParts parts_;
  const Constants& constants_;
  std::atomic<bool> running_{false};
  std::optional<std::string> worker_end_status_;
};

// "kvData_" + local time as "%m_%d_%Y_%H_%M_%S" + ".csv".
std::string session_file_name(std::chrono::system_clock::time_point start);

}  // namespace kestrovia
