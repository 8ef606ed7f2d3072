// The per-frame measurement record and its field order (also the session CSV's columns).
#pragma once

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrovia/records/record_values.h"

namespace kestrovia {

// Every numeric field starts as NaN (not measured yet), flags start false, quality states
// "warmup" and causes empty. The analysis worker creates it with `time` and `fps` set.
struct phys_data_dict {
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double time = kNaN;
  double fps = kNaN;
  double pulse_wave = kNaN;
  double hr = kNaN;
  double pulse_amplitude = kNaN;
  double pulse_slope = kNaN;
  double lf_hrv = kNaN;
  double vasomotor_mag = kNaN;
  double rsa_mag = kNaN;
  double rsa_freq = kNaN;
  double rsa_base = kNaN;
  double rsa_std = kNaN;
  double ibi = kNaN;
  Whole color_red;
  Whole color_green;
  bool bad_face = false;
  bool bad_ibi = false;
  bool bad_rsa = false;
  double face_confidence = kNaN;
  Whole face_count;
  double skin_red = kNaN;
  Whole skin_mask_px;
  double pulse_quality = kNaN;
  std::string pulse_quality_state = "warmup";
  std::string pulse_quality_cause;
  double rsa_quality = kNaN;
  std::string rsa_quality_state = "warmup";
  std::string rsa_quality_cause;
  double rsa_conf_p10 = kNaN;
  Whole rsa_step_count;
  double rsa_contam_frac = kNaN;

  // A fresh record of one analysis pass: `time` and `fps` set, every other field at its default.
  static phys_data_dict create(double time, double fps);

  static constexpr std::array<std::string_view, 31> field_names = {
      "time",           "fps",           "pulse_wave",      "hr",
      "pulse_amplitude", "pulse_slope",  "lf_hrv",          "vasomotor_mag",
      "rsa_mag",        "rsa_freq",      "rsa_base",        "rsa_std",
      "ibi",            "color_red",     "color_green",     "bad_face",
      "bad_ibi",        "bad_rsa",       "face_confidence", "face_count",
      "skin_red",       "skin_mask_px",  "pulse_quality",   "pulse_quality_state",
      "pulse_quality_cause", "rsa_quality", "rsa_quality_state", "rsa_quality_cause",
      "rsa_conf_p10",   "rsa_step_count", "rsa_contam_frac"};
};

// Calls visit(name, member) for the 31 fields in their order; the member is a reference of
// its own type (double, Whole, bool or std::string), const when the record is.
template <typename Record, typename Visitor>
  requires std::same_as<std::remove_const_t<Record>, phys_data_dict>
void for_each_field(Record& r, Visitor&& visit) {
  visit("time", r.time);
  visit("fps", r.fps);
  visit("pulse_wave", r.pulse_wave);
  visit("hr", r.hr);
  visit("pulse_amplitude", r.pulse_amplitude);
  visit("pulse_slope", r.pulse_slope);
  visit("lf_hrv", r.lf_hrv);
  visit("vasomotor_mag", r.vasomotor_mag);
  visit("rsa_mag", r.rsa_mag);
  visit("rsa_freq", r.rsa_freq);
  visit("rsa_base", r.rsa_base);
  visit("rsa_std", r.rsa_std);
  visit("ibi", r.ibi);
  visit("color_red", r.color_red);
  visit("color_green", r.color_green);
  visit("bad_face", r.bad_face);
  visit("bad_ibi", r.bad_ibi);
  visit("bad_rsa", r.bad_rsa);
  visit("face_confidence", r.face_confidence);
  visit("face_count", r.face_count);
  visit("skin_red", r.skin_red);
  visit("skin_mask_px", r.skin_mask_px);
  visit("pulse_quality", r.pulse_quality);
  visit("pulse_quality_state", r.pulse_quality_state);
  visit("pulse_quality_cause", r.pulse_quality_cause);
  visit("rsa_quality", r.rsa_quality);
  visit("rsa_quality_state", r.rsa_quality_state);
  visit("rsa_quality_cause", r.rsa_quality_cause);
  visit("rsa_conf_p10", r.rsa_conf_p10);
  visit("rsa_step_count", r.rsa_step_count);
  visit("rsa_contam_frac", r.rsa_contam_frac);
}

// The 31 fields in order with their values; python_str() gives each one's text form.
std::vector<Field> fields(const phys_data_dict& record);

}  // namespace kestrovia
