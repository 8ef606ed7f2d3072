// The colour meter drawn near the right edge of the live frame: a rounded bar from red
// (top) through yellow to green (bottom) with a rounded marker at the meter position.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia::util {

struct MeterGradient {
  cv::Mat gradient;  // CV_8UC3, meter_height rows of one colour each
  int meter_height = 0;
  int meter_width = 0;
};

// The text inside the marker: left_text in left_color, then right_text in right_color.
struct MeterLabel {
  std::string left_text;
  BgrColor left_color;
  std::string right_text;
  BgrColor right_color;

  bool operator==(const MeterLabel&) const = default;
};

// A bar of floor(frame_height * meter_height_ratio) rows, red at the top, yellow in the
// middle, green at the bottom.
MeterGradient create_meter_gradient(int frame_height, double meter_height_ratio = 0.8, int meter_width = 100);

// The marker text of a measured frame. Live (color_red, rsa_mag and rsa_base all known):
// "6.8" in red (at or above the baseline) or green, then " /6.5" in white, only when
// SHOW_LIVE_RSA_LABEL is on. Before any pulse: none. Otherwise the seconds still to wait
// until the RSA window and the baseline are full, as "110s" in black.
std::optional<MeterLabel> build_meter_label(const phys_data_dict& data_dict, const display_dict& display_dict,
                                            const Constants& constants = Constants::get());

// 255 inside a rectangle of h rows and w columns with corners rounded by radius (limited
// to half the height and half the width), 0 outside.
cv::Mat _rounded_rect_mask(int h, int w, int radius);

// A copy of the frame with the meter drawn at opacity alpha. `gradient` is used as it is
// when its size is the wanted one, otherwise the standard gradient is built for this call.
// scale runs from -255 (marker at the bottom) to 255 (top); beyond is the nearer end, and
// NaN is the middle. A frame that is not 8-bit BGR, or too small for the bar, comes back
// as an unchanged copy.
cv::Mat add_meter_overlay(const cv::Mat& frame, double scale, const cv::Mat& gradient, int meter_width,
                          const BgrColor& marker_color, double alpha, double meter_height_ratio = 0.95,
                          int right_padding = 20, int marker_height = 20, int corner_radius = 12,
                          const std::optional<MeterLabel>& marker_label = std::nullopt);

}  // namespace kestrovia::util
