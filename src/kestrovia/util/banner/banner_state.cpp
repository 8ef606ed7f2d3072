/*
 * Decides when a warning appears and what it says. Setters and update() store the latest
 * conditions, update() also runs the show and hide delays, and message() picks the text from what
 * is stored. Call update() regularly, because visibility changes only there.
 */
#include "kestrovia/util/banner/banner_state.h"

#include <iostream>

namespace kestrovia::util {

WarningBannerState::WarningBannerState(double show_after_s, double hide_after_s)
    : show_after_s(show_after_s), hide_after_s(hide_after_s) {}

void WarningBannerState::set_capture_condition(const std::string& cond) {
  if (cond == "dark_scene" || cond == "too_bright") capture_condition = cond;
}

void WarningBannerState::set_video_lag(bool on) { video_lag = on; }

void WarningBannerState::set_pulse_quality(const std::optional<std::string>& state,
                                           const std::optional<std::string>& cause) {
  _quality_insufficient = state == "insufficient";
  _quality_cause = (cause && !cause->empty()) ? cause : std::nullopt;
  // Without this reset, a lighting condition latched earlier would outrank lag and weak signal in
  // message().
  if (state == "good" && capture_condition) {
    std::cout << "[QualityBanner] Pulse quality is good; clearing latched lighting condition '"
              << *capture_condition << "' so later dips are not blamed on it" << std::endl;
    capture_condition.reset();
  }
}

void WarningBannerState::update(double now, bool bad_data, bool bad_face, bool bad_ibi,
                                bool bad_rsa, bool multiple_faces) {
  // Only one timer runs at a time, so a single opposite update restarts the wait. With the default
  // 1.5 s, bad data from 10.0 shows the banner at 11.5; an insufficient verdict shows it at once.
  if (bad_data || _quality_insufficient) {
    if (!_bad_since) _bad_since = now;
    _good_since.reset();
    if (!_visible && (_quality_insufficient || now - *_bad_since >= show_after_s)) _visible = true;
  } else {
    if (!_good_since) _good_since = now;
    _bad_since.reset();
    if (_visible && now - *_good_since >= hide_after_s) _visible = false;
  }
  _bad_face = bad_face;
  _multiple_faces = bad_face && multiple_faces;
  _bad_signal = bad_ibi || bad_rsa;
}

std::optional<std::string> WarningBannerState::message() {
  if (!_visible) {
    _last_message.reset();
    return std::nullopt;
  }
  const char* key = nullptr;
  // The first match wins, so a face problem hides lighting, lag and signal causes.
  if (_bad_face || _quality_cause == "face") {
    key = _multiple_faces ? "multiple_faces" : "face";
  } else if (_quality_cause == "saturated" || capture_condition == "too_bright") {
    key = "too_bright";
  } else if (capture_condition == "dark_scene") {
    key = "dark_scene";
  } else if (video_lag) {
    key = "video_lag";
  } else if (_quality_insufficient || _bad_signal) {
    key = "weak_signal";
  }
  if (key) {
    _last_message = std::string(CAUSE_COPY.at(key));
    return _last_message;
  }
  // During the hide delay the cause may already be gone; repeating the last text keeps the banner
  // from switching messages before it disappears.
  return _last_message ? _last_message : std::string(CAUSE_COPY.at("weak_signal"));
}

}  // namespace kestrovia::util
