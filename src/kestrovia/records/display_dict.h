// The per-frame display record: analysis images, meter swatch and meter state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <opencv2/core.hpp>

namespace kestrovia {

// A colour in blue, green, red order.
using BgrColor = std::array<int, 3>;

struct display_dict {
  static constexpr int kBlankSide = 300;

  // The four images start as one shared all-black 300 x 300 BGR image; stages replace them
  // with images of their own and never draw into them.
  cv::Mat camera;
  cv::Mat face;
  cv::Mat mask;
  cv::Mat kestrovia_output;
  int scale = 0;
  BgrColor marker_color = {0, 0, 0};
  bool bad_data = false;
  int rsa_fill = 0;
  int rsa_size = 0;
  int baseline_fill = 0;
  int baseline_size = 0;
  // Added by the recording worker; absent before it.
  std::optional<std::string> pulse_quality_state;
  std::optional<std::string> pulse_quality_cause;

  display_dict();

  static constexpr std::array<std::string_view, 13> field_names = {
      "camera",   "face",     "mask",          "kestrovia_output",
      "scale",    "marker_color", "bad_data",  "rsa_fill",
      "rsa_size", "baseline_fill", "baseline_size", "pulse_quality_state",
      "pulse_quality_cause"};
};

// A new all-black 300 x 300 image of three 8-bit channels.
cv::Mat blank_display_image();

// Calls visit(name, member) for the 13 fields in their order (the last two may be absent).
template <typename Record, typename Visitor>
  requires std::same_as<std::remove_const_t<Record>, display_dict>
void for_each_field(Record& r, Visitor&& visit) {
  visit("camera", r.camera);
  visit("face", r.face);
  visit("mask", r.mask);
  visit("kestrovia_output", r.kestrovia_output);
  visit("scale", r.scale);
  visit("marker_color", r.marker_color);
  visit("bad_data", r.bad_data);
  visit("rsa_fill", r.rsa_fill);
  visit("rsa_size", r.rsa_size);
  visit("baseline_fill", r.baseline_fill);
  visit("baseline_size", r.baseline_size);
  visit("pulse_quality_state", r.pulse_quality_state);
  visit("pulse_quality_cause", r.pulse_quality_cause);
}

}  // namespace kestrovia
