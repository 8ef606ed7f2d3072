// Whether the warning banner shows, and which single text it shows.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrovia::util {

// The banner texts keyed by cause: "face", "multiple_faces", "too_bright", "dark_scene",
// "video_lag", "weak_signal".
extern const std::map<std::string, std::string> CAUSE_COPY;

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
