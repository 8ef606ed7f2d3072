/*
 * Draws the meter and banner onto camera frames and routes the results to the frame server, the
 * camera sink and the preview. Measurements arrive through apply_measurement, which stores the
 * meter values, fade and status that later frames are drawn with. Frames without a new measurement
 * reuse that stored state, so the meter stays visible between measurements.
 */
#include "kestrovia/session/session_display.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "kestrovia/util/banner/warning_banner.h"

namespace kestrovia {

// The order of the tests matters: with a known pulse_amplitude and a NaN rsa_mag the result is
// "Collecting Pulses", even if color_red is already set.
std::string status_text(const phys_data_dict& data_dict) {
  if (std::isnan(data_dict.pulse_amplitude)) return "Setting Up";
  if (std::isnan(data_dict.rsa_mag)) return "Collecting Pulses";
  if (!data_dict.color_red.has_value()) return "Creating Baseline";
  return "Live";
}

bool should_surface_capture(const std::optional<std::string>& condition, const std::set<std::string>& already_shown,
                            bool flag_enabled, bool has_callback) {
  return flag_enabled && has_callback && condition && !condition->empty() && !already_shown.contains(*condition);
}

SessionDisplay::SessionDisplay(DisplayTargets targets, const Constants& constants)
    : quality_banner(constants.QUALITY_BANNER_SHOW_AFTER_SEC, constants.QUALITY_BANNER_HIDE_AFTER_SEC),
      targets_(std::move(targets)),
      constants_(constants),
      gradient_(util::create_meter_gradient(constants.CAM_HEIGHT, 0.95)) {}

void SessionDisplay::note_capture_condition(const std::optional<std::string>& cond) {
  // has_callback is passed as true because the receiver here is the banner member, which always
  // exists.
  if (!should_surface_capture(cond, capture_conditions_shown, constants_.SURFACE_CAPTURE_WARNINGS, true)) return;
  capture_conditions_shown.insert(*cond);
  quality_banner.set_capture_condition(*cond);
}

void SessionDisplay::set_video_lag(bool on) { quality_banner.set_video_lag(on); }

void SessionDisplay::show_camera_busy() { targets_.update_label(kCameraBusyMessage); }

cv::Mat SessionDisplay::meter_frame(const cv::Mat& frame) const {
  return util::add_meter_overlay(frame, scale, gradient_.gradient, gradient_.meter_width, marker_color,
                                 gradient_alpha, 0.95, 20, 20, 12, meter_label);
}

// Returns a reference to one of its arguments, so both images must outlive the use of the result.
// Without an overlay_toggled callback the annotated image is chosen.
const cv::Mat& SessionDisplay::broadcast(const cv::Mat& raw, const cv::Mat& annotated) const {
  return targets_.overlay_toggled && targets_.overlay_toggled() ? raw : annotated;
}

void SessionDisplay::send_to_sink(const cv::Mat& bgr) {
  VirtualCameraSink* sink = targets_.sink;
  if (!sink) return;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // The sink takes its own size only; a camera of another size must not end the session.
  if (rgb.cols != sink->width() || rgb.rows != sink->height()) {
    cv::resize(rgb, rgb, cv::Size(sink->width(), sink->height()));
  }
  sink->send(rgb);
  // Paces the calling loop to the sink's rate, so a pass that feeds a sink can block here.
  sink->sleep_until_next_frame();
}

void SessionDisplay::preview(const cv::Mat& annotated) {
  cv::Mat downscale;
  cv::resize(annotated, downscale, cv::Size(kPreviewWidth, kPreviewHeight));
  targets_.update_frame(downscale);
}

// Feeds the server and preview only; the sink, banner and status text are left to
// show_measured_frame.
void SessionDisplay::show_frame(const cv::Mat& frame) {
  const cv::Mat frame_with_overlay = meter_frame(frame);
  if (targets_.server) targets_.server->send_frame(broadcast(frame, frame_with_overlay));
  preview(frame_with_overlay);
}

void SessionDisplay::apply_measurement(const phys_data_dict& data_dict, const display_dict& display_dict, double now) {
  const double step = display_dict.bad_data ? -0.05 : 0.05;
  // Bad data fades the meter out in about 20 measurements and good data brings it back as slowly.
  // The clamp keeps the value usable as an opacity: 0.98 + 0.05 gives 1.0, not 1.03.
  gradient_alpha = std::min(1.0, std::max(0.0, gradient_alpha + step));
  quality_banner.set_pulse_quality(display_dict.pulse_quality_state, display_dict.pulse_quality_cause);
  // A missing face count is taken as zero, so it never raises the multiple-faces condition.
  const long long faces = data_dict.face_count.value_or(0);
  quality_banner.update(now, display_dict.bad_data, data_dict.bad_face, data_dict.bad_ibi, data_dict.bad_rsa,
                        faces > 1);
  scale = display_dict.scale;
  marker_color = display_dict.marker_color;
  meter_label = util::build_meter_label(data_dict, display_dict, constants_);
  status_ = status_text(data_dict);
}

void SessionDisplay::show_measured_frame(const cv::Mat& frame) {
  cv::Mat frame_with_overlay = meter_frame(frame);
  if (constants_.SHOW_QUALITY_BANNER) {
    frame_with_overlay = util::add_warning_banner(frame_with_overlay, quality_banner.message());
  }
  const cv::Mat& broadcast_frame = broadcast(frame, frame_with_overlay);
  if (targets_.server) targets_.server->send_frame(broadcast_frame);
  send_to_sink(broadcast_frame);
  // The preview keeps the overlay even when the outputs were switched to the raw frame.
  preview(frame_with_overlay);
  // The frame server carries the frames on macOS; elsewhere only the sink does.
  const bool streaming = constants_.IS_MACOS || targets_.sink;
  // The suffix is added to a temporary copy, so status_ stays clean for the next pass.
  targets_.update_label(streaming ? status_ : status_ + " (Not Streaming)");
}

}  // namespace kestrovia
