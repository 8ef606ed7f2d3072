/*
 * Averages the red channel of the face box and compares it with a band taken from the camera
 * profile or, where the profile lacks a field, from the constants. Only a face that is too bright
 * yields an event; an under-lit one is just printed.
 */
#include "kestrovia/processes/analysis/face_light_check.h"

#include "textform/textform.h"

namespace kestrovia {

std::optional<TooBrightEvent> check_face_light(const cv::Mat& roi, const std::optional<FaceLightProfile>& profile,
                                               const Constants& constants, std::ostream& out) {
  const FaceLightProfile p = profile.value_or(FaceLightProfile{});
  bool gain_bounded = p.gain_cap.has_value() && p.gain_cap->has_value();
  if (!gain_bounded && constants.IS_WINDOWS) {
    // WINDOWS_GAIN_CAP is always set in this build; WINDOWS_FIXED_GAIN may be none.
    gain_bounded = true;
  }
  // On macOS this lets through only a profile with an actual gain cap; on Windows the gain already
  // counts as bounded.
  if (!(constants.IS_WINDOWS || constants.IS_MACOS) || !gain_bounded) {
    return std::nullopt;
  }
  CV_Assert(!roi.empty() && roi.type() == CV_8UC3);
  const double face_red = cv::mean(roi)[2];
  // A field that is present but holds none overrides the constant and switches that side of the
  // check off.
  const std::optional<double> red_low = p.face_red_low ? *p.face_red_low : constants.WINDOWS_FACE_RED_LOW;
  const std::optional<double> red_high = p.face_red_high ? *p.face_red_high : constants.WINDOWS_FACE_RED_HIGH;
  const std::string cam_label = p.matched.value_or("default");
  // One missing bound is enough for this label, yet the other bound is still checked below.
  const std::string band = red_low && red_high ? textform::fixed(*red_low, 0) + "-" + textform::fixed(*red_high, 0)
                                               : "uncalibrated for this camera";
  out << "ProcessAWorker.run() - Face red channel: " << textform::fixed(face_red, 1) << " / 255 (" << cam_label
      << " profile, ok band " << band << ")" << std::endl;
  std::optional<TooBrightEvent> event;
  // The lower bound itself passes and the upper one does not: with a band of 100-200, 100 is fine
  // and 200 is reported.
  if (red_low && face_red < *red_low) {
    out << "ProcessAWorker.run() - NOTE: Face under-lit (red=" << textform::fixed(face_red, 1) << " < "
        << textform::fixed(*red_low, 0)
        << "). Gain is bounded and can't brighten the face \u2014 more light would help (raising gain would only "
           "amplify noise)."
        << std::endl;
  } else if (red_high && face_red >= *red_high) {
    out << "ProcessAWorker.run() - NOTE: Face red channel near clipping (red=" << textform::fixed(face_red, 1)
        << " >= " << textform::fixed(*red_high, 0)
        << "). The bright phase of the pulse is being compressed, degrading signal \u2014 lower the gain cap, or "
           "dim/cool the light."
        << std::endl;
    event = TooBrightEvent{face_red, *red_high};
  }
  out << std::flush;
  return event;
}

}  // namespace kestrovia
