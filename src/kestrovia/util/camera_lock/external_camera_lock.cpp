/*
 * Lets an external webcam's automatic exposure and white balance settle, then freezes the settled
 * values through its UVC controls and checks what the camera took. lock_external_camera opens the
 * controls and hands them to run_lock, whose stages depend on their order: warm-up readings, gain
 * cap and exposure floor, manual lock, brightness boost, read-back, brightness check. A failure
 * inside run_lock comes back to lock_external_camera, which returns the camera to automatic before
 * passing it on. restore_external_camera_auto undoes a finished lock through a controller of its
 * own. Waiting, printing and constants go through LockEnvironment, so a caller can replace them.
 */
#include "kestrovia/util/camera_lock/external_camera_lock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "textform/textform.h"

namespace kestrovia {

namespace uvc = platform::macos::uvc_control;

namespace {

using Reading = std::optional<long long>;

const char* const kPrefix = "lock_external_camera() - ";

std::ostream& out_of(const LockEnvironment& env) { return env.out ? *env.out : std::cout; }
const Constants& constants_of(const LockEnvironment& env) { return env.constants ? *env.constants : Constants::get(); }

// The settling times of the lock all pass through here, so an env.sleep that returns at once also
// removes the time the camera has to react between a write and the next reading.
void wait(const LockEnvironment& env, double seconds) {
  if (env.sleep) {
    env.sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void say(const LockEnvironment& env, const std::string& text) { out_of(env) << kPrefix << text << std::endl; }

std::string one_decimal(double v) { return textform::fixed(v, 1); }
std::string one_decimal_or_na(std::optional<double> v) { return v ? one_decimal(*v) : "n/a"; }

// cv::mean returns a four-element Scalar, so only the first channels() entries are summed. Each
// channel weighs the same: channel means of 90, 120 and 150 give 120. Callers rule out empty
// images first.
double mean_of_all_values(const cv::Mat& image) {
  const cv::Scalar means = cv::mean(image);
  double sum = 0.0;
  for (int c = 0; c < image.channels(); ++c) sum += means[c];
  return sum / image.channels();
}

// Automatic exposure as the warm-up sets it, else fully automatic; automatic white balance.
bool restore_auto(uvc::UVCController& ctl) {
  // Fully automatic mode is tried only when the camera refuses aperture priority. White balance is
  // a separate statement, so it is restored even when both exposure modes fail.
  const bool ae = ctl.set_ae_mode(uvc::AE_APERTURE_PRIORITY) || ctl.set_ae_mode(uvc::AE_AUTO);
  const bool wb = ctl.set_wb_auto(true);
  return ae && wb;
}

// What run_lock learned for the capture report. converged_gain is the reading before any cap, and
// stays empty when the gain could not be read.
struct LockOutcome {
  Reading converged_gain;
  bool gain_capped = false;
};

// Needs an opened controller and leaves closing it to the caller. It may throw with the camera
// already in manual mode; the caller then restores automatic control.
LockOutcome run_lock(uvc::UVCController& ctl, ExternalCamera& camera, const CameraProfileEntry* camera_profile,
                     bool debug_mode, const LockEnvironment& env) {
  // Warm-up mode: automatic exposure time and white balance.
  const bool ae_ok = ctl.set_ae_mode(uvc::AE_APERTURE_PRIORITY);
  ctl.set_wb_auto(true);
  const Reading rb_ae_warmup = ctl.get(uvc::CT_AE_MODE, "ct");
  // Both the write and the read-back must agree. A mode that cannot be read is an empty optional,
  // which differs from both constants and so also warns. The lock still goes on, because the floor
  // and boost below do not need a fresh metering.
  if (!ae_ok || (rb_ae_warmup != uvc::AE_AUTO && rb_ae_warmup != uvc::AE_APERTURE_PRIORITY)) {
    say(env, "WARNING: continuous-AE warmup mode did not engage (set_ok=" + textform::str(ae_ok) +
                 ", ae_mode=" + textform::str(rb_ae_warmup) +
                 "). The camera may be stuck in MANUAL, so the exposure will not re-meter and may be stale from a "
                 "prior session \u2014 the exposure floor/boost below will still set a usable value.");
  }

  const Reading warmup_exp_start = ctl.get(uvc::CT_EXPOSURE_ABS, "ct");
  wait(env, 1.5);
  const Reading warmup_exp_mid = ctl.get(uvc::CT_EXPOSURE_ABS, "ct");
  wait(env, 1.5);
  const Reading converged_gain = ctl.get(uvc::PU_GAIN, "pu");
  const Reading converged_exp = ctl.get(uvc::CT_EXPOSURE_ABS, "ct");
  const Reading converged_wb = ctl.get(uvc::PU_WB_TEMP, "pu");

  // The middle reading catches an exposure that leaves and comes back: 100, 150, 100 counts as
  // moved although start and end agree. Three unreadable values compare equal and count as
  // unchanged.
  const bool moved = warmup_exp_start != converged_exp || warmup_exp_mid != converged_exp;
  say(env, "Warmup exposure trajectory: start=" + textform::str(warmup_exp_start) +
               " -> mid(1.5s)=" + textform::str(warmup_exp_mid) + " -> converged(3s)=" + textform::str(converged_exp) +
               " " +
               (moved ? "(AE moved \u2014 re-metering)"
                      : "(UNCHANGED across warmup \u2014 AE may not be re-metering; possibly anchored to the previous "
                        "session's locked exposure)"));

  // The range only supplies gain_max for the final message; the cap below does not depend on it.
  const std::optional<uvc::ControlRange> gain_rng = ctl.get_range(uvc::PU_GAIN, "pu");
  const Reading gain_max = gain_rng ? gain_rng->max : std::nullopt;
  // The constant applies only when there is no profile at all. A profile whose gain_cap is empty
  // means the gain is not capped.
  const std::optional<int> gain_cap =
      camera_profile ? camera_profile->gain_cap : std::optional<int>(constants_of(env).WINDOWS_GAIN_CAP);

  Reading target_gain = converged_gain;
  bool gain_capped = false;
  // With a cap of 128, a converged gain of 200 is locked at 128 and flagged, while 100 is kept as
  // it is. An unreadable gain leaves target_gain empty, so no gain is written later.
  if (converged_gain && gain_cap && *converged_gain > *gain_cap) {
    target_gain = *gain_cap;
    gain_capped = true;
  }

  Reading floored_exp;
  if (converged_exp) {
    // A converged exposure of 8 is raised to 20. Nothing is lowered here, so a value above
    // _EXPOSURE_ABS_MAX stays as metered. An unreadable exposure leaves floored_exp empty, which
    // skips both the exposure write and the boost.
    floored_exp = std::max<long long>(*converged_exp, _EXPOSURE_ABS_MIN);
    if (floored_exp != converged_exp) {
      say(env, "Exposure floor applied: AE converged " + textform::str(*converged_exp) + " -> " +
                   textform::str(*floored_exp) + " (min " + textform::str(_EXPOSURE_ABS_MIN) + ")");
    }
  }

  // Lock. The writes' results are judged by the read-back below.
  const bool ok_ae = ctl.set_ae_mode(uvc::AE_MANUAL);
  // Manual mode has to come first, since a UVC camera that controls its own exposure time does not
  // accept a written one. In the same way, automatic white balance is switched off before the
  // temperature is written.
  if (floored_exp) ctl.set(uvc::CT_EXPOSURE_ABS, "ct", static_cast<double>(*floored_exp));
  if (target_gain) ctl.set(uvc::PU_GAIN, "pu", static_cast<double>(*target_gain));
  ctl.set_wb_auto(false);
  if (converged_wb) ctl.set(uvc::PU_WB_TEMP, "pu", static_cast<double>(*converged_wb));

  // Boost a dark centre by lengthening the exposure, at most doubling it per step.
  Reading locked_exp;
  if (floored_exp) {
    locked_exp = floored_exp;
    // Gives the locked values time to show up in the frames before the first brightness sample.
    wait(env, 0.4);
    std::optional<double> center_b = _sample_center_brightness(camera, 5, env);
    const long long start_exp = *locked_exp;
    const std::optional<double> start_center = center_b;
    int steps = 0;
    // Stops when no brightness can be sampled, the target is reached, the exposure cap is reached
    // or the steps are used up. A start value at or above the cap never enters the loop and is
    // kept.
    while (center_b && *center_b < _EXPOSURE_TARGET_BRIGHTNESS && *locked_exp < _EXPOSURE_ABS_MAX &&
           steps < _EXPOSURE_BOOST_MAX_STEPS) {
      // Assumes brightness grows roughly in proportion to exposure. At exposure 100, a centre of
      // 100 gives scale 1.3 and exposure 130; a centre of 52 would need 2.5 but is held to 2.0,
      // giving 200. The lower bound of 1.0 avoids dividing by zero on a black picture.
      const double scale = std::min(_EXPOSURE_TARGET_BRIGHTNESS / std::max(*center_b, 1.0), 2.0);
      const long long new_exp = std::min<long long>(
          static_cast<long long>(std::nearbyint(static_cast<double>(*locked_exp) * scale)), _EXPOSURE_ABS_MAX);
      // Rounding can swallow a small step: exposure 20 with a centre of 129 scales to about 20.16,
      // which rounds back to 20. Repeating that would change nothing.
      if (new_exp <= *locked_exp) break;
      ctl.set(uvc::CT_EXPOSURE_ABS, "ct", static_cast<double>(new_exp));
      wait(env, 0.15);
      center_b = _sample_center_brightness(camera, 5, env);
      locked_exp = new_exp;
      ++steps;
    }
    if (*locked_exp > start_exp) {
      say(env, "Exposure boosted " + textform::str(start_exp) + " -> " + textform::str(*locked_exp) +
                   " to lift dark face: center brightness " + one_decimal_or_na(start_center) + " -> " +
                   one_decimal_or_na(center_b) + " (target 130)" +
                   (*locked_exp >= _EXPOSURE_ABS_MAX ? " (hit exposure cap)" : ""));
    }
  }

  if (gain_capped) {
    say(env, "Locked gain " + textform::str(target_gain) + " (AE converged at " + textform::str(converged_gain) +
                 ", capped to " + textform::str(gain_cap) + "); exposure=" + textform::str(locked_exp) +
                 ", wb_temp=" + textform::str(converged_wb));
  } else {
    say(env, "Locked gain (" + textform::str(converged_gain) + " -> " + textform::str(target_gain) +
                 "), exposure=" + textform::str(locked_exp) + ", wb_temp=" + textform::str(converged_wb) +
                 " (gain_max=" + textform::str(gain_max) + ")");
  }

  // Read-back.
  wait(env, 0.5);
  const Reading rb_ae = ctl.get(uvc::CT_AE_MODE, "ct");
  const Reading rb_gain = ctl.get(uvc::PU_GAIN, "pu");
  const Reading rb_exp = ctl.get(uvc::CT_EXPOSURE_ABS, "ct");
  const Reading rb_wb_auto = ctl.get(uvc::PU_WB_TEMP_AUTO, "pu");
  // Shutter priority is accepted too, because the exposure time is set by hand in that mode as
  // well. An unreadable mode warns.
  if (!ok_ae || (rb_ae != uvc::AE_MANUAL && rb_ae != uvc::AE_SHUTTER_PRIORITY)) {
    say(env, "WARNING: AE-manual lock did not engage on read-back (ae_mode=" + textform::str(rb_ae) +
                 "); exposure/gain may still be auto");
  }
  // Allows a difference of two units: after setting 128, a read-back of 126 passes and 125 warns.
  // A gain that was not set or cannot be read is not compared.
  if (target_gain && rb_gain && std::llabs(*rb_gain - *target_gain) > 2) {
    say(env, "WARNING: gain read-back mismatch (set " + textform::str(*target_gain) + ", got " +
                 textform::str(*rb_gain) + "); firmware may have clamped or re-asserted it");
  }
  if (rb_wb_auto && *rb_wb_auto != 0) {
    say(env, "WARNING: white balance still auto on read-back; AWB may keep hunting and corrupt the rPPG colour "
             "channels");
  } else {
    say(env, "White balance frozen at " + textform::str(converged_wb));
  }
  if (debug_mode) {
    say(env, "Read-back: ae_mode=" + textform::str(rb_ae) + ", gain=" + textform::str(rb_gain) +
                 ", exposure=" + textform::str(rb_exp) + ", wb_auto=" + textform::str(rb_wb_auto));
  }

  // Brightness after the lock.
  std::vector<double> full_values;
  for (int round = 0; round < 5; ++round) {
    if (const std::optional<cv::Mat> frame = camera.get_frame()) {
      // An empty frame counts as sampled but turns the whole mean into NaN. Comparisons with NaN
      // are false, so brightness_warning then reports no backlight.
      full_values.push_back(frame->empty() ? std::nan("") : mean_of_all_values(*frame));
    }
    wait(env, 0.04);
  }
  const std::optional<double> center_brightness = _sample_center_brightness(camera, 5, env);
  std::optional<double> full_brightness;
  if (!full_values.empty()) {
    double sum = 0.0;
    for (double v : full_values) sum += v;
    full_brightness = sum / static_cast<double>(full_values.size());
    say(env, "Post-lock brightness: full-frame " + one_decimal(*full_brightness) + " / 255" +
                 (center_brightness ? ", face-region " + one_decimal(*center_brightness) + " / 255" : ""));
  }
  if (const auto warning = brightness_warning(center_brightness, full_brightness, !full_values.empty())) {
    say(env, *warning);
  }
  return {converged_gain, gain_capped};
}

}  // namespace

// A 640x480 frame is cropped to rows 120 to 344 and columns 217 to 421, as the products are cut to
// whole pixels and the range ends are exclusive. Missing or empty frames, and frames too small to
// leave a pixel in the crop, are skipped but still use up a round and its wait.
std::optional<double> _sample_center_brightness(ExternalCamera& camera, int n, const LockEnvironment& env) {
  const auto [y0, y1, x0, x1] = _EXPOSURE_CENTER_CROP;
  std::vector<double> values;
  for (int round = 0; round < n; ++round) {
    const std::optional<cv::Mat> frame = camera.get_frame();
    if (frame && !frame->empty()) {
      const int h = frame->rows;
      const int w = frame->cols;
      const cv::Range rows(static_cast<int>(y0 * h), static_cast<int>(y1 * h));
      const cv::Range cols(static_cast<int>(x0 * w), static_cast<int>(x1 * w));
      if (rows.size() > 0 && cols.size() > 0) values.push_back(mean_of_all_values((*frame)(rows, cols)));
    }
    wait(env, 0.04);
  }
  // None rather than 0, because 0 would look like a black centre and make run_lock lengthen the
  // exposure without any evidence.
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The dark-face checks come first, so the later ones apply only to a centre that is bright enough
// or unknown. Centre 80 with full frame 115 is backlit (gap 35), and with 100 underlit. Centre 110
// with full frame 160 is severe backlight (gap 50), while 150 gives no warning.
std::optional<std::string> brightness_warning(std::optional<double> center, std::optional<double> full,
                                              bool full_frame_sampled) {
  if (center && *center < _FACE_DARK_WARN_THRESHOLD) {
    if (full && *full - *center >= _BACKLIGHT_GAP) {
      return "WARNING: Face region too dark (face " + one_decimal(*center) + " vs full-frame " + one_decimal(*full) +
             " / 255) even after exposure boost \u2014 a bright background is backlighting the subject. Put the "
             "light source in FRONT of the subject and keep bright windows/lights out of the background.";
    }
    // The threshold appears here as literal text, so it has to be changed together with
    // _FACE_DARK_WARN_THRESHOLD.
    return "WARNING: Face region too dark (face brightness=" + one_decimal(*center) +
           ", threshold=100.0) even after exposure boost \u2014 the scene is underlit. Add more light on the "
           "subject's face (front-facing) before recording.";
  }
  if (center && full && *full - *center >= _BACKLIGHT_SEVERE_GAP) {
    return "WARNING: Face brightness is adequate (" + one_decimal(*center) +
           ") but the background is much brighter (full-frame " + one_decimal(*full) +
           " / 255) \u2014 strong backlight. Pulse quality may still be poor despite the bright face, because the "
           "face is lit only indirectly. For best results, face the light source and keep bright windows/lights out "
           "of the background.";
  }
  if (!full_frame_sampled) return "WARNING: Could not sample frames for brightness check";
  return std::nullopt;
}

void lock_external_camera(ExternalCamera& camera, const CameraProfileEntry* camera_profile,
                          CaptureReport* capture_report, bool debug_mode, const LockEnvironment& env) {
  if (!constants_of(env).IS_MACOS) return;
  if (!camera.is_active_device_external()) {
    if (debug_mode) say(env, "Active device is not external; skipping manual lock");
    return;
  }
  const std::optional<std::string> unique_id = camera.active_unique_id();
  std::unique_ptr<uvc::UVCController> ctl = uvc::UVCController::for_unique_id(unique_id, env.bindings);
  // A missing controller and a failed open end the same way: nothing is written to the camera and
  // capture_report stays untouched.
  if (!ctl || !ctl->open()) {
    say(env, "Could not open UVC control for external camera (uniqueID=" + textform::str(unique_id) +
                 "); leaving auto AE/AWB engaged. Run mac_camera_diagnostic on this camera.");
    return;
  }
  LockOutcome outcome;
  try {
    outcome = run_lock(*ctl, camera, camera_profile, debug_mode, env);
  } catch (...) {
    // Never leave the camera half-locked in manual exposure.
    try {
      // An exception from the restore is swallowed, so that the original one still reaches the
      // caller through the rethrow below.
      restore_auto(*ctl);
      say(env, "Lock failed; automatic exposure and white balance restored");
    } catch (...) {
    }
    ctl->close();
    throw;
  }
  if (capture_report) {
    // The field is filled even when the gain was unreadable, which tells a finished lock apart
    // from one that never ran.
    FieldValue& warmup_gain = capture_report->warmup_gain.emplace();
    if (outcome.converged_gain) warmup_gain.emplace<long long>(*outcome.converged_gain);
    capture_report->gain_capped = outcome.gain_capped;
    // A warm-up gain above the cap is taken as the sign of a dark scene, so both flags always
    // agree here.
    capture_report->dark_scene = outcome.gain_capped;
  }
  ctl->close();
}

// False covers both having nothing to restore and a failure to open or write the controls. The
// active device must still be the locked one, as the controller is looked up again by its
// uniqueID.
bool restore_external_camera_auto(ExternalCamera& camera, bool debug_mode, const LockEnvironment& env) {
  if (!constants_of(env).IS_MACOS || !camera.is_active_device_external()) return false;
  std::unique_ptr<uvc::UVCController> ctl = uvc::UVCController::for_unique_id(camera.active_unique_id(), env.bindings);
  if (!ctl || !ctl->open()) return false;
  const bool restored = restore_auto(*ctl);
  ctl->close();
  if (debug_mode) {
    out_of(env) << "restore_external_camera_auto() - automatic exposure and white balance restored="
                << textform::str(restored) << std::endl;
  }
  return restored;
}

}  // namespace kestrovia
