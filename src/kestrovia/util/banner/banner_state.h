// Whether the warning banner shows, and which single text it shows.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovia::util {

// A fixed map from cause key to banner text, usable during static initialisation.
struct CauseCopy {
  std::array<std::pair<std::string_view, std::string_view>, 6> entries;

  // The text of a key; throws std::out_of_range for an unknown key.
  constexpr std::string_view at(std::string_view key) const {
    for (const auto& [name, text] : entries) {
      if (name == key) return text;
    }
    throw std::out_of_range("no banner text for cause " + std::string(key));
  }
};

// The banner texts keyed by cause.
inline constexpr CauseCopy CAUSE_COPY{{{
    {"face", "Can't find a face \u2014 please face the camera"},
    {"multiple_faces", "More than one face in view \u2014 one person only, please"},
    {"too_bright", "Too much light on the face \u2014 dim it or move it back"},
    {"dark_scene", "Room is too dark \u2014 add a light in front of you"},
    {"video_lag", "Video is lagging \u2014 try closing other apps"},
    {"weak_signal", "Pulse reading is unsteady \u2014 holding still will help"},
}}};

// Debounced banner visibility from the live pulse data (bad-data flag, "insufficient"
// pulse-quality verdict) and the text chosen by a fixed priority of causes. Times are
// seconds on the caller's clock. One instance per session, used from one thread.
class WarningBannerState {
 public:
  explicit WarningBannerState(double show_after_s = 1.5, double hide_after_s = 2.5);

  // Latches "dark_scene" or "too_bright", replacing an earlier one; other texts are ignored.
  void set_capture_condition(const std::string& cond);
  void set_video_lag(bool on);
  // The verdict of the pulse-quality monitor. "good" clears a latched lighting condition
  // (and says so once on standard output).
  void set_pulse_quality(const std::optional<std::string>& state,
                         const std::optional<std::string>& cause = std::nullopt);
  void update(double now, bool bad_data, bool bad_face = false, bool bad_ibi = false,
              bool bad_rsa = false, bool multiple_faces = false);
  // The text to show, or none while the banner is hidden.
  std::optional<std::string> message();

  double show_after_s;
  double hide_after_s;
  std::optional<std::string> capture_condition;
  bool video_lag = false;

  bool visible() const { return _visible; }

 private:
  std::optional<double> _bad_since;
  std::optional<double> _good_since;
  bool _visible = false;
  bool _bad_face = false;
  bool _bad_signal = false;
  std::optional<std::string> _last_message;
  bool _quality_insufficient = false;
  std::optional<std::string> _quality_cause;
  bool _multiple_faces = false;
};

}  // namespace kestrovia::util
