/*
 * Brings a camera into a known state before measurement. The Windows path negotiates pixel format,
 * size and rate, then lets automatic exposure settle and freezes the result in exposure_lock; the
 * Mac path requests a format and leaves automatic control on. Exposure, gain and white balance are
 * written, read back and compared through readback_matches, and a mismatch is printed, not thrown.
 * Clock, waits, settings and output all come from the CameraSetupEnvironment handed down. The
 * capture report is filled last, so an exception on the way leaves it untouched.
 */
#include "kestrovia/util/camera_setup/configure_camera.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "textform/textform.h"

namespace kestrovia {

// Only differences between two calls are used, so the clock's zero point does not matter. An
// injected clock has to advance while frames are read, because the warm-up loop in exposure_lock
// ends on elapsed time.
double CameraSetupEnvironment::time() const {
  if (now) return now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CameraSetupEnvironment::wait(double seconds) const {
  if (sleep) {
    sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

std::ostream& CameraSetupEnvironment::output() const { return out ? *out : std::cout; }

namespace {

using textform::str;

// Tolerances for readback_matches, where the absolute and relative parts add up. A gain of 40 may
// come back off by 1 + 0.05 * 40 = 3, an exposure of -6 by 0.01 + 0.02 * 6 = 0.13, and a white
// balance of 4600 by 50 + 230 = 280.
constexpr double EXPOSURE_REL = 0.02;
constexpr double EXPOSURE_ABS = 0.01;
constexpr double GAIN_REL = 0.05;
constexpr double GAIN_ABS = 1.0;
constexpr double WB_REL = 0.05;
constexpr double WB_ABS = 50.0;

// std::endl flushes, so earlier messages are already out when the next camera call blocks or
// throws.
void line(std::ostream& out, const std::string& text) { out << text << std::endl; }

// The first character lands in the lowest byte, the order _fourcc_to_string reads back. The code
// must have at least four characters; the result is a double because capture properties are passed
// as doubles.
double packed_fourcc(const char* code) { return static_cast<double>(cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3])); }

// A reading of -1 counts as no value. Zero is accepted here, unlike in usable_gain.
bool usable_exposure(double value) { return std::isfinite(value) && value != -1.0; }
// Also applied to the white balance temperature, where 0 and -1 likewise count as not exposed.
bool usable_gain(double value) { return std::isfinite(value) && value != -1.0 && value != 0.0; }

// A property reading truncated toward zero; a reading that no int can hold fails here.
int whole_reading(double value, const char* what) {
  // Converting an out-of-range double to int is undefined, so the range is checked first. The
  // limits sit one beyond the int range because truncation follows: 2147483647.9 still passes and
  // gives 2147483647, while 2147483648.0 throws.
  if (!std::isfinite(value) || value <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
      value >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) {
    throw std::runtime_error(std::string("configure_camera() - cannot convert ") + what + " reading " + str(value) +
                             " to an integer");
  }
  return static_cast<int>(std::trunc(value));
}

// Mean over all pixels and channels, 0..255.
double mean_intensity(const cv::Mat& frame) {
  const cv::Scalar means = cv::mean(frame);
  double sum = 0;
  // cv::mean fills at most four entries, hence the bound of 4. A BGR frame with means 60, 90 and
  // 120 gives 270 / 3 = 90.
  for (int c = 0; c < frame.channels() && c < 4; ++c) sum += means[c];
  return sum / frame.channels();
}

// The order of the steps matters: the gain and exposure to freeze are read while automatic control
// is still on, the brightness is sampled only after all locks are in place, and the report comes
// last. Unusable readings skip their own lock and the rest goes on; exceptions from the camera
// pass through.
void exposure_lock(standin::VideoCapture& camera, const std::optional<CameraProfile>& camera_profile,
                   CaptureReport* capture_report, const CameraSetupEnvironment& env) {
  const Constants& constants = env.settings();
  std::ostream& out = env.output();

  // A. Warm-up with automatic exposure and white balance on.
  camera.set(cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_ON);
  camera.set(cv::CAP_PROP_AUTO_WB, AUTO_WB_ON);
  const double ae_started = env.time();
  const double ae_deadline = ae_started + constants.CAMERA_AE_WARMUP_MAX_SEC;
  const double ae_floor = ae_started + constants.CAMERA_AE_MIN_SEC;
  double warmup_ae = camera.get(cv::CAP_PROP_EXPOSURE);
  double last_ae = warmup_ae;
  double steady_since = env.time();
  long long ae_frames = 0;
  // Runs until the exposure has stayed unchanged for CAMERA_AE_STABLE_SEC, but no less than
  // CAMERA_AE_MIN_SEC, with the deadline as the upper limit. With a minimum of 1 s, a stable span
  // of 0.5 s and the last change at 0.8 s, the loop leaves at about 1.3 s.
  while (env.time() < ae_deadline) {
    cv::Mat discarded;
    if (camera.read(discarded)) ++ae_frames;
    const double current_ae = camera.get(cv::CAP_PROP_EXPOSURE);
    // A NaN reading never equals itself, so it restarts the steady span each time and the loop
    // runs to its deadline; usable_exposure then rejects the value.
    if (!(current_ae == last_ae)) {
      last_ae = current_ae;
      steady_since = env.time();
      continue;
    }
    const double now = env.time();
    if (now >= ae_floor && now - steady_since >= constants.CAMERA_AE_STABLE_SEC) break;
  }
  // Both values must be read before automatic exposure is switched off below, since they are the
  // ones it settled on. The gain is also kept for the dark-scene test and the report.
  warmup_ae = camera.get(cv::CAP_PROP_EXPOSURE);
  const double warmup_gain = camera.get(cv::CAP_PROP_GAIN);
  line(out, "configure_camera() - Enabled AE (ae = " + str(warmup_ae) + ", converged over " + str(ae_frames) +
                " frames in " + textform::fixed(env.time() - ae_started, 2) + "s)");

  // B. Exposure lock.
  camera.set(cv::CAP_PROP_AUTO_EXPOSURE, DISABLE_AUTO_EXPOSURE);
  camera.set(cv::CAP_PROP_AUTO_WB, DISABLE_AUTO_WB);
  if (usable_exposure(warmup_ae)) {
    const int bias = constants.CAMERA_AE_EXPOSURE_BIAS_STOPS;
    // The bias is added, not multiplied, so the exposure is taken to be on a scale where one unit
    // is one stop: -6 with a bias of 1 becomes -5. A bias of 0 still writes the settled value,
    // which is what fixes it.
    const double target_ae = warmup_ae + bias;
    if (bias != 0) {
      line(out, "configure_camera() - Applying exposure bias " + std::string(bias > 0 ? "+" : "") + str(bias) +
                    " stop(s): " + str(warmup_ae) + " -> " + str(target_ae));
    }
    camera.set(cv::CAP_PROP_EXPOSURE, target_ae);
    const double manual_ae = camera.get(cv::CAP_PROP_EXPOSURE);
    line(out, "configure_camera() - Disabled AE (ae = " + str(manual_ae) + ")");
    if (!readback_matches(target_ae, manual_ae, EXPOSURE_REL, EXPOSURE_ABS)) {
      line(out, "configure_camera() - WARNING: Exposure read-back mismatch (set " + str(target_ae) + ", got " +
                    str(manual_ae) + "); driver may have silently rejected the lock");
    }
  } else {
    line(out, "configure_camera() - Skipping manual exposure lock (invalid warmup AE)");
  }

  // C. Gain lock.
  const std::optional<int> fixed_gain = constants.WINDOWS_FIXED_GAIN;
  // A given profile replaces the general cap altogether; the two are not combined. The cap has no
  // effect when a fixed gain is set, because that branch comes first.
  const std::optional<int> gain_cap = camera_profile ? camera_profile->gain_cap : constants.WINDOWS_GAIN_CAP;
  bool gain_capped = false;
  if (fixed_gain) {
    const double target = static_cast<double>(*fixed_gain);
    camera.set(cv::CAP_PROP_GAIN, target);
    const double locked_gain = camera.get(cv::CAP_PROP_GAIN);
    line(out, "configure_camera() - Fixed-gain mode: set gain " + str(*fixed_gain) + " -> " + str(locked_gain) +
                  " (warmup would have converged at " + str(warmup_gain) + ")");
    if (!readback_matches(target, locked_gain, GAIN_REL, GAIN_ABS)) {
      line(out, "configure_camera() - WARNING: Gain read-back mismatch (set " + str(*fixed_gain) + ", got " +
                    str(locked_gain) + "); driver may have silently rejected the lock");
    }
  } else if (usable_gain(warmup_gain)) {
    double target_gain = warmup_gain;
    // A settled gain of 90 with a cap of 60 locks 60 and sets gain_capped. A gain equal to the cap
    // is locked as it is and does not count as capped.
    if (gain_cap && warmup_gain > *gain_cap) {
      target_gain = static_cast<double>(*gain_cap);
      gain_capped = true;
    }
    camera.set(cv::CAP_PROP_GAIN, target_gain);
    const double locked_gain = camera.get(cv::CAP_PROP_GAIN);
    if (gain_capped) {
      line(out, "configure_camera() - Locked gain " + str(locked_gain) + " (AE converged at " + str(warmup_gain) +
                    ", capped to " + str(*gain_cap) + ")");
    } else {
      line(out, "configure_camera() - Locked gain (" + str(warmup_gain) + " -> " + str(locked_gain) + ")");
    }
    if (!readback_matches(target_gain, locked_gain, GAIN_REL, GAIN_ABS)) {
      line(out, "configure_camera() - WARNING: Gain read-back mismatch (set " + str(target_gain) + ", got " +
                    str(locked_gain) + "); driver may have silently rejected the lock");
    }
  } else {
    line(out, "configure_camera() - Skipping manual gain lock (gain not exposed by driver: " + str(warmup_gain) + ")");
  }

  // D. White balance.
  const double locked_wb = camera.get(cv::CAP_PROP_WB_TEMPERATURE);
  // Automatic white balance is already off here, so this writes the current temperature back as a
  // manual value. Without a usable reading, switching the automatic mode off is all that is done.
  if (usable_gain(locked_wb)) {
    camera.set(cv::CAP_PROP_WB_TEMPERATURE, locked_wb);
    const double readback_wb = camera.get(cv::CAP_PROP_WB_TEMPERATURE);
    line(out, "configure_camera() - White balance frozen at temperature " + str(locked_wb) + " (read-back " +
                  str(readback_wb) + ")");
    if (!readback_matches(locked_wb, readback_wb, WB_REL, WB_ABS)) {
      line(out, "configure_camera() - WARNING: White balance read-back mismatch (set " + str(locked_wb) + ", got " +
                    str(readback_wb) + "); driver may have silently rejected the lock");
    }
  } else {
    line(out, "configure_camera() - White balance frozen via AUTO_WB=0 (temperature not exposed for readout)");
  }

  // E. Neutral brightness control, then the brightness of the locked image.
  camera.set(cv::CAP_PROP_BRIGHTNESS, _BRIGHTNESS_NEUTRAL);
  const double brightness_ctrl = camera.get(cv::CAP_PROP_BRIGHTNESS);
  line(out, "configure_camera() - Brightness control set to neutral (128.0 -> " + str(brightness_ctrl) + ")");
  std::vector<double> samples;
  for (int i = 0; i < 5; ++i) {
    cv::Mat frame;
    // Failed or empty reads are left out of the mean instead of counting as black, which would
    // pull it down and could raise a false darkness warning. The wait applies either way, so the
    // five rounds pause for 0.2 s in total.
    if (camera.read(frame) && !frame.empty()) samples.push_back(mean_intensity(frame));
    env.wait(0.04);
  }
  if (!samples.empty()) {
    double sum = 0;
    for (double s : samples) sum += s;
    const double mean_brightness = sum / static_cast<double>(samples.size());
    line(out, "configure_camera() - Post-lock brightness: " + textform::fixed(mean_brightness, 1) + " / 255");
    if (mean_brightness < _BRIGHTNESS_WARN_THRESHOLD) {
      line(out, "configure_camera() - WARNING: Scene too dark (brightness=" + textform::fixed(mean_brightness, 1) +
                    ", threshold=80.0). Signal quality will be poor \u2014 improve room lighting before recording.");
    }
  } else {
    line(out, "configure_camera() - WARNING: Could not sample frames for brightness check");
  }

  // F. High-gain warning.
  const bool dark_scene = !fixed_gain && std::isfinite(warmup_gain) && warmup_gain > _GAIN_WARN_THRESHOLD;
  // dark_scene tests the gain automatic exposure asked for, not the one locked, so a cap does not
  // hide a dark room: 90 capped to 60 still warns, while 65 capped to 60 does not. A fixed gain
  // turns the flag off as well as the warning.
  if (fixed_gain) {
    line(out, "configure_camera() - Fixed-gain mode active (gain=" + str(*fixed_gain) +
                  "); high-gain warning suppressed \u2014 face-brightness gate applies at face priming instead.");
  } else if (dark_scene) {
    const std::string cap_note = gain_capped ? ", capped to " + str(*gain_cap) : "";
    line(out, "configure_camera() - WARNING: Auto-exposure metered a dark scene (AE wanted gain=" +
                  textform::fixed(warmup_gain, 0) + " > 70" + cap_note +
                  "). A dark background (e.g. an unlit window behind the subject) can trigger this even when the "
                  "face is well lit. If the face reads dark in the face-brightness check, add light \u2014 gain "
                  "can't recover signal without amplifying noise.");
  }

  // G. Report.
  if (capture_report) {
    // Stored exactly as read, even when the value was unusable for the lock or a fixed gain took
    // its place. In fixed-gain mode both flags are false.
    capture_report->warmup_gain = FieldValue(warmup_gain);
    capture_report->gain_capped = gain_capped;
    capture_report->dark_scene = dark_scene;
  }
}

// Both overloads call this before they test for their own platform, so an unsupported system gets
// this error and not the one about the wrong camera type.
void check_platform(const Constants& constants) {
  if (!constants.IS_WINDOWS && !constants.IS_MACOS) throw std::runtime_error("configure_camera() - Unsupported platform");
}

}  // namespace

bool readback_matches(double written, double readback, double relative, double absolute) {
  // Infinity needs this test too: with an infinite written value the tolerance would be infinite
  // as well.
  if (!std::isfinite(written) || !std::isfinite(readback)) return false;
  return std::fabs(readback - written) <= absolute + relative * std::fabs(written);
}

std::string _fourcc_to_string(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "????";
  // Reduces the reading modulo 2^32, so that the cast to 32 bits is defined for large and negative
  // values. A reading of -1 becomes 4294967295, which is four bytes of 0xFF; 1196444237 is
  // 0x47504A4D and gives MJPG, lowest byte first.
  double low = std::fmod(std::trunc(*value), 4294967296.0);
  if (low < 0) low += 4294967296.0;
  const auto bits = static_cast<std::uint32_t>(low);
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return text;
}

std::string quoted_fourcc(const std::string& fourcc) {
  std::string utf8;
  for (unsigned char c : fourcc) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      // Codes from 0x80 to 0xFF become two UTF-8 bytes, so repr receives valid text: 0xE9 turns
      // into 0xC3 0xA9. The first branch passes ASCII through, including zero bytes.
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return textform::repr(utf8);
}

standin::VideoCapture& configure_camera(standin::VideoCapture& camera, bool debug_mode,
                                        const std::optional<CameraProfile>& camera_profile,
                                        CaptureReport* capture_report, const CameraSetupEnvironment& env) {
  const Constants& constants = env.settings();
  check_platform(constants);
  if (!constants.IS_WINDOWS) throw std::invalid_argument("configure_camera() - Expected MacCamera instance on macOS");
  std::ostream& out = env.output();

  const double mjpg = packed_fourcc("MJPG");
  // The driver gets a short pause after each mode change before its properties are read or set
  // again.
  camera.set(cv::CAP_PROP_FOURCC, mjpg);
  env.wait(0.05);
  if (debug_mode) {
    line(out, "[Camera Config] Requested FOURCC=MJPG, current FOURCC=" +
                  quoted_fourcc(_fourcc_to_string(camera.get(cv::CAP_PROP_FOURCC))));
  }
  const int current_width = whole_reading(camera.get(cv::CAP_PROP_FRAME_WIDTH), "frame width");
  const int current_height = whole_reading(camera.get(cv::CAP_PROP_FRAME_HEIGHT), "frame height");
  if (debug_mode) {
    line(out, "[Camera Config] Default frame dimensions: " + str(current_width) + "x" + str(current_height));
  }
  // Width and height are written as a pair even if just one differs. If both already match, the
  // write and its pause are skipped.
  if (current_width != constants.CAM_WIDTH || current_height != constants.CAM_HEIGHT) {
    camera.set(cv::CAP_PROP_FRAME_WIDTH, constants.CAM_WIDTH);
    camera.set(cv::CAP_PROP_FRAME_HEIGHT, constants.CAM_HEIGHT);
    env.wait(0.1);
    if (debug_mode) {
      line(out, "[Camera Config] Resolution set -> " + str(constants.CAM_WIDTH) + "x" + str(constants.CAM_HEIGHT));
    }
  } else if (debug_mode) {
    line(out, "[Camera Config] Resolution already " + str(current_width) + "x" + str(current_height));
  }
  // The hardware is asked for 30 or 60 only: a CAM_FPS of 25 gives 30, and 31 gives 60.
  const int safe_fps = constants.CAM_FPS <= 30 ? 30 : 60;
  const int current_fps = whole_reading(camera.get(cv::CAP_PROP_FPS), "frame rate");
  // The reading was truncated, so 29.97 compares as 29 and the rate is written again.
  if (current_fps != safe_fps) {
    camera.set(cv::CAP_PROP_FPS, safe_fps);
    env.wait(0.1);
    if (debug_mode) {
      line(out, "[Camera Config] Logical FPS=" + str(constants.CAM_FPS) + ", hardware FPS=" + str(safe_fps) +
                    " (will downsample)");
    }
  } else if (debug_mode) {
    line(out, "[Camera Config] FPS already " + str(current_fps));
  }
  // Requested a second time because size and rate may have been changed since the first request;
  // the pixel format is thus the last mode setting before the exposure lock starts.
  camera.set(cv::CAP_PROP_FOURCC, mjpg);
  env.wait(0.1);
  if (debug_mode) {
    const double actual_width = camera.get(cv::CAP_PROP_FRAME_WIDTH);
    const double actual_height = camera.get(cv::CAP_PROP_FRAME_HEIGHT);
    const double actual_fps = camera.get(cv::CAP_PROP_FPS);
    const std::string actual_fourcc = _fourcc_to_string(camera.get(cv::CAP_PROP_FOURCC));
    line(out, "[Camera Config] Negotiated mode -> " + textform::fixed(actual_width, 0) + "x" +
                  textform::fixed(actual_height, 0) + " @ " + textform::fixed(actual_fps, 2) +
                  " FPS, FOURCC=" + quoted_fourcc(actual_fourcc));
  }
  // Must follow the negotiation, so that exposure settles on frames of the final mode.
  exposure_lock(camera, camera_profile, capture_report, env);
  return camera;
}

platform::macos::MacCamera& configure_camera(platform::macos::MacCamera& camera, bool debug_mode,
                                             const std::optional<CameraProfile>&, CaptureReport*,
                                             const CameraSetupEnvironment& env) {
  const Constants& constants = env.settings();
  check_platform(constants);
  if (!constants.IS_MACOS) throw std::invalid_argument("configure_camera() - Expected an OpenCV capture on Windows");
  std::ostream& out = env.output();
  if (debug_mode) {
    line(out, "configure_camera() - Configuring MacCamera for " + str(constants.CAM_WIDTH) + "x" +
                  str(constants.CAM_HEIGHT) + " @ " + str(constants.CAM_FPS) + " FPS");
  }
  // The results of this and the two calls below go to the debug output only; a false does not stop
  // the set-up, and the camera is returned either way.
  const bool ok = camera.set_format(constants.CAM_WIDTH, constants.CAM_HEIGHT, constants.CAM_FPS);
  if (debug_mode) line(out, "configure_camera() - Set format (ok=" + str(ok) + ")");
  const bool ok_ae = camera.set_auto_exposure(true);
  const bool ok_awb = camera.set_auto_white_balance(true);
  if (debug_mode) {
    line(out, "configure_camera() - Enabled continuous AE/AWB (ae=" + str(ok_ae) + ", awb=" + str(ok_awb) + ")");
  }
  return camera;
}

void restore_camera_defaults(standin::VideoCapture& camera, bool debug_mode, std::ostream* out) {
  std::ostream& o = out ? *out : std::cout;
  if (debug_mode) line(o, "[Camera Restore] Re-enabled auto-exposure and auto white balance");
  // Undoes the two automatic modes that exposure_lock turned off. Gain, brightness and frame size
  // are not written here.
  camera.set(cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_ON);
  camera.set(cv::CAP_PROP_AUTO_WB, AUTO_WB_ON);
  camera.set(cv::CAP_PROP_FPS, 30);
  if (debug_mode) line(o, "[Camera Restore] Reset FPS to 30");
}

}  // namespace kestrovia
