// What a display loop pass shows and where it goes: the meter and banner state carried from
// measurement to measurement, and the routing of each annotated frame to the frame server,
// the virtual camera sink, the window's preview and its status text.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"
#include "kestrovia/session/frame_outputs.h"
#include "kestrovia/util/banner/banner_state.h"
#include "kestrovia/util/overlay/meter_overlay.h"

namespace kestrovia {

inline constexpr const char* kCameraBusyMessage =
    "Camera busy \u2014 close other apps or switch them to Kestrovia Virtual Camera";
inline constexpr int kPreviewWidth = 960;
inline constexpr int kPreviewHeight = 540;

// Threads for OpenCV's calls (cv::setNumThreads) in the process that runs the display pass.
// Its calls are small (drawing, resizing and converting one frame): the idle threads of a
// pool of one per core spin between frames, while one helper thread keeps most of the pool's
// speed for about the CPU time of running them serially.
inline constexpr int kDisplayProcessOpenCvThreads = 2;

// "Setting Up", "Collecting Pulses", "Creating Baseline" or "Live", by the first of
// pulse_amplitude, rsa_mag and color_red that is not yet known.
std::string status_text(const phys_data_dict& data_dict);

// True when flag_enabled and has_callback are true and condition is a non-empty text that
// is not in already_shown. Changes nothing.
bool should_surface_capture(const std::optional<std::string>& condition, const std::set<std::string>& already_shown,
                            bool flag_enabled, bool has_callback);

struct DisplayTargets {
  FrameServer* server = nullptr;     // none: no frame server (systems other than macOS)
  VirtualCameraSink* sink = nullptr;  // none: preview-only
  std::function<void(const cv::Mat&)> update_frame;
  std::function<void(const std::string&)> update_label;
  // While true the frame outputs get the raw camera frame.
  std::function<bool()> overlay_toggled;
};

class SessionDisplay {
 public:
  SessionDisplay(DisplayTargets targets, const Constants& constants = Constants::get());

  // A "CaptureHealth" condition from the workers; each reaches the banner once a session.
  void note_capture_condition(const std::optional<std::string>& cond);
  void set_video_lag(bool on);

  // A pass whose camera cannot be used.
  void show_camera_busy();
  // A pass with a camera frame and no new measurement: the meter from the last values.
  void show_frame(const cv::Mat& frame);
  // Takes in one measurement: meter fade, banner state and the meter values.
  void apply_measurement(const phys_data_dict& data_dict, const display_dict& display_dict, double now);
  // A pass with a camera frame after apply_measurement: meter and banner, every output,
  // and the status text of that measurement.
  void show_measured_frame(const cv::Mat& frame);

  // Carried state, readable for tests.
  int scale = 0;
  BgrColor marker_color = {255, 255, 255};
  double gradient_alpha = 1.0;
  std::optional<util::MeterLabel> meter_label;
  std::set<std::string> capture_conditions_shown;
  util::WarningBannerState quality_banner;

 private:
  cv::Mat meter_frame(const cv::Mat& frame) const;
  const cv::Mat& broadcast(const cv::Mat& raw, const cv::Mat& annotated) const;
  void send_to_sink(const cv::Mat& bgr);
  void preview(const cv::Mat& annotated);

  DisplayTargets targets_;
  const Constants& constants_;
  util::MeterGradient gradient_;
  std::string status_;
};

}  // namespace kestrovia
