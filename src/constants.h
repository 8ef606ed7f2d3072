// Settings of the build, read by name from every component.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct CameraProfileEntry {
  std::optional<int> gain_cap;
  std::optional<double> face_red_low;
  std::optional<double> face_red_high;
};

struct PulseQualityProfile {
  double enter_thr;
  int sustain_sec;
};

// Ordered maps keep their entries in the order given here; that order is meaningful
// (profile resolution tries the fragments in turn).
using CameraProfileMap = std::vector<std::pair<std::string, CameraProfileEntry>>;
using PulseQualityProfileMap = std::vector<std::pair<std::string, PulseQualityProfile>>;
using QueueItemBytesMap = std::vector<std::pair<std::string, long long>>;

// Every setting is a member with its built value. A derived setting is initialised from the
// members declared before it, once, when the object is built; changing a source afterwards
// (as tests do on a copy) does not change it. The process-wide settings are Constants::get().
struct Constants {
  static const Constants& get();

  // Application and version.
  std::string APP_VERSION = "0.21.7";
  int APP_BUILD = 53;
  std::string APP_VERSION_TAG = "preview";

  // Capture format and analysis feed.
  int CAM_WIDTH = 1280;
  int CAM_HEIGHT = 720;
  int CAM_FPS = 15;
  int ANALYSIS_DOWNSCALE_FACTOR = 3;
  std::string ANALYSIS_DOWNSCALE_INTERP = "linear";

  // Camera profiles and gain.
  int WINDOWS_GAIN_CAP = 50;
  std::optional<int> WINDOWS_FIXED_GAIN = std::nullopt;
  double WINDOWS_FACE_RED_LOW = 140.0;
  double WINDOWS_FACE_RED_HIGH = 190.0;
  CameraProfileMap WINDOWS_CAMERA_PROFILES = {
      {"c920", {WINDOWS_GAIN_CAP, WINDOWS_FACE_RED_LOW, WINDOWS_FACE_RED_HIGH}},
      {"brio 101", {WINDOWS_GAIN_CAP, 70.0, 150.0}},
      {"DEFAULT", {WINDOWS_GAIN_CAP, std::nullopt, std::nullopt}},
  };
  CameraProfileMap MACOS_CAMERA_PROFILES = {
      {"brio", {WINDOWS_GAIN_CAP, 70.0, 150.0}},
      {"DEFAULT", {WINDOWS_GAIN_CAP, std::nullopt, std::nullopt}},
  };

  // Exposure warm-up, settling and calibration.
  double CAMERA_AE_MIN_SEC = 1.2;
  double CAMERA_AE_WARMUP_MAX_SEC = 3.0;
  double CAMERA_AE_STABLE_SEC = 0.4;
  int CAMERA_AE_EXPOSURE_BIAS_STOPS = -1;
  double CAMERA_SETTLE_TIME_SEC = 1.0;
  int CALIBRATION_FACE_FRAMES_REQUIRED = 5;

  // Blocked input cameras: lower-case name fragments.
  std::set<std::string> BLOCKED_INPUT_CAMERAS = {"obs virtual camera", "kestrovia"};

  // Analysis windows and RSA baselines.
  int IBI_WINDOW_SEC = 5;
  int RSA_WINDOW_SEC = 50;
  int BASELINE_WINDOW_SEC = 60;
  int DYNAMIC_BASELINE_WINDOW_SEC = 600;
  int DYNAMIC_BASELINE_MIN_SEC = 60;
  double RSA_BASELINE_LOWER = 6.0;
  double RSA_BASELINE_UPPER = 9.0;
  double RSA_SAVGOL_WINDOW_SEC = 10;
  int RSA_SAVGOL_POLYORDER = 3;

  // Quality monitors.
  bool PULSE_QUALITY_ENABLED = true;
  int PULSE_QUALITY_WINDOW_SEC = 12;
  int PULSE_QUALITY_NORMALIZER_SETTLE_SEC = 30;
  std::string PULSE_QUALITY_PROFILE = "balanced";
  PulseQualityProfileMap PULSE_QUALITY_PROFILES = {
      {"lenient", {0.35, 45}},
      {"balanced", {0.45, 30}},
      {"strict", {0.55, 20}},
  };
  bool RSA_QUALITY_ENABLED = true;
  std::pair<double, double> RSA_QUALITY_CONF_RAMP = {0.7, 0.83};
  double RSA_QUALITY_HR_STEP_BPM_PER_S = 15.0;
  std::pair<double, double> RSA_QUALITY_STEP_RAMP = {2.0, 0.0};
  std::pair<double, double> RSA_QUALITY_CONTAM_RAMP = {0.05, 0.0};
  double RSA_QUALITY_RELIABLE_THR = 0.7;
  double RSA_QUALITY_UNRELIABLE_THR = 0.4;

  // Overlay and warning banner.
  bool SHOW_LIVE_RSA_LABEL = false;
  bool SURFACE_CAPTURE_WARNINGS = true;
  bool SHOW_QUALITY_BANNER = true;
  double QUALITY_BANNER_SHOW_AFTER_SEC = 1.5;
  double QUALITY_BANNER_HIDE_AFTER_SEC = 2.5;

  // Telemetry and diagnostics.
  bool ENABLE_RUNTIME_TELEMETRY = true;
  double RUNTIME_TELEMETRY_INTERVAL_SEC = 1.0;
  bool ENABLE_PULSE_DIAGNOSTICS = true;
  double PULSE_DIAGNOSTIC_INTERVAL_SEC = 1.0;
  bool ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = false;

  // Session files and upload.
  bool ENABLE_SESSION_LOGGING = false;
  bool ENABLE_AWS_UPLOAD = false;

  // Shutdown.
  double CAMERA_WORKER_JOIN_TIMEOUT_SEC = 8.0;
  double WORKER_JOIN_TIMEOUT_SEC = 2.0;

  // Performance watchdog.
  bool PERF_MONITOR_ENABLED = true;
  double PERF_STARTUP_GRACE_SEC = 30.0;
  double PERF_WARN_SUSTAIN_SEC = 5.0;
  double PERF_CRITICAL_SUSTAIN_SEC = 10.0;
  int PERF_DIRECT_Q_PRODUCER_FPS = 30;
  double PERF_DIRECT_Q_WARN_SEC = 2.0;
  double PERF_DIRECT_Q_CRITICAL_SEC = 5.0;
  int PERF_DIRECT_Q_WARN_DEPTH = static_cast<int>(PERF_DIRECT_Q_WARN_SEC * PERF_DIRECT_Q_PRODUCER_FPS);
  int PERF_DIRECT_Q_CRITICAL_DEPTH = static_cast<int>(PERF_DIRECT_Q_CRITICAL_SEC * PERF_DIRECT_Q_PRODUCER_FPS);
  int PERF_PIPELINE_Q_WARN_DEPTH = 10 * CAM_FPS;
  // The divisor 3 is fixed; it does not follow ANALYSIS_DOWNSCALE_FACTOR.
  long long _DOWNSCALED_FRAME_BYTES = static_cast<long long>(CAM_HEIGHT / 3) * (CAM_WIDTH / 3) * 3;
  long long _FULL_FRAME_BYTES = static_cast<long long>(CAM_HEIGHT) * CAM_WIDTH * 3;
  QueueItemBytesMap PERF_QUEUE_ITEM_BYTES = {
      {"P0->A", _DOWNSCALED_FRAME_BYTES},
      {"PA->B", 3 * _DOWNSCALED_FRAME_BYTES},
      {"PB->C", 3 * _DOWNSCALED_FRAME_BYTES + _FULL_FRAME_BYTES},
      {"PC->display", _DOWNSCALED_FRAME_BYTES + _FULL_FRAME_BYTES},
  };
  int PERF_BACKLOG_MEMORY_LIMIT_MB = 1024;
  double PERF_BACKLOG_SUSTAIN_SEC = 10.0;

  // Frame outputs.
  int VIRTUAL_CAM_WIDTH = CAM_WIDTH;
  int VIRTUAL_CAM_HEIGHT = CAM_HEIGHT;
  int VIRTUAL_CAM_FPS = 40;

  // Main-window timings.
  int VCAM_DIALOG_COUNTDOWN_SEC = 8;
  int UPDATE_CHECK_DELAY_MS = 3000;

  // Read by no component.
  std::string APP_NAME = "Kestrovia";
  std::string WS_SERVER_HOST = "127.0.0.1";
  int WS_SERVER_PORT = 8765;
  int WS_JPEG_QUALITY = 85;

  // Platform flags, from the operating-system name when the settings are built.
  bool IS_MACOS;
  bool IS_WINDOWS;

  Constants();

  // Samples in a window of window_seconds at CAM_FPS, truncated toward zero.
  // Throws std::invalid_argument when CAM_FPS is not positive.
  int processing_window_samples(double window_seconds) const;

  // Odd Savitzky-Golay window length of the RSA computation (151 as built).
  // Throws std::invalid_argument when the window is not larger than the polynomial order.
  int rsa_savgol_window_samples() const;

  // The entry of PULSE_QUALITY_PROFILES named name, or nullptr.
  const PulseQualityProfile* pulse_quality_profile(const std::string& name) const;
  // PERF_QUEUE_ITEM_BYTES of the queue named name, or nullopt.
  std::optional<long long> queue_item_bytes(const std::string& queue_name) const;
};
