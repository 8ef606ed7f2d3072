/*
 * Draws a vertical colour bar with a sliding marker and an optional label onto a copy of a video
 * frame. The label is built separately from the measured data and passed in, and the gradient can
 * be made once and reused between frames. Bar, marker and text are blended in that order, each
 * over the result of the one before, through views into the output image. Colours are in OpenCV's
 * blue, green, red order.
 */
#include "kestrovia/util/overlay/meter_overlay.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "textform/textform.h"

namespace kestrovia::util {

namespace {

constexpr int kLabelFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kLabelScale = 0.38;
constexpr int kLabelThickness = 1;

int text_width(const std::string& text, int* height = nullptr) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, kLabelFont, kLabelScale, kLabelThickness, &baseline);
  if (height) *height = size.height;
  return size.width;
}

cv::Scalar scalar(const BgrColor& colour) { return {double(colour[0]), double(colour[1]), double(colour[2])}; }

}  // namespace

std::optional<MeterLabel> build_meter_label(const phys_data_dict& data_dict, const display_dict& display_dict,
                                            const Constants& constants) {
  const double rsa_mag = data_dict.rsa_mag;
  const double rsa_base = data_dict.rsa_base;
  // Three states follow: live values once all of these are numbers, a countdown while only the
  // pulse amplitude is known, and no label before that.
  if (!std::isnan(data_dict.color_red.to_double()) && !std::isnan(rsa_mag) && !std::isnan(rsa_base)) {
    if (!constants.SHOW_LIVE_RSA_LABEL) return std::nullopt;
    // Red at or above the baseline, green below it.
    const BgrColor left_color = rsa_mag >= rsa_base ? BgrColor{0, 0, 220} : BgrColor{0, 200, 0};
    return MeterLabel{textform::fixed(rsa_mag, 1), left_color, " /" + textform::fixed(rsa_base, 1), {255, 255, 255}};
  }
  if (std::isnan(data_dict.pulse_amplitude)) return std::nullopt;
  if (constants.CAM_FPS <= 0) throw std::invalid_argument("Constants.CAM_FPS must be positive");
  const long long wanted = static_cast<long long>(display_dict.rsa_size) + display_dict.baseline_size;
  const long long filled = static_cast<long long>(display_dict.rsa_fill) + display_dict.baseline_fill;
  const long long remaining = std::max(0LL, wanted - filled);
  // Rounded up, so 0s appears only when nothing remains: 300 missing samples at 25 frames per
  // second show 12s, and 301 show 13s.
  const long long secs = static_cast<long long>(std::ceil(static_cast<double>(remaining) / constants.CAM_FPS));
  return MeterLabel{std::to_string(secs) + "s", {0, 0, 0}, "", {0, 0, 0}};
}

MeterGradient create_meter_gradient(int frame_height, double meter_height_ratio, int meter_width) {
  const int meter_height = static_cast<int>(frame_height * meter_height_ratio);
  cv::Mat gradient(std::max(0, meter_height), meter_width, CV_8UC3, cv::Scalar::all(0));
  for (int i = 0; i < gradient.rows; ++i) {
    // A single row would otherwise divide zero by zero.
    const double t = meter_height == 1 ? 0.0 : static_cast<double>(i) / (meter_height - 1);
    // Runs from red at the top through yellow to green at the bottom. At t = 0.25 red is 255 and
    // green 127; at t = 0.75 red is 127 and green 255.
    const int red = t < 0.5 ? 255 : static_cast<int>(510 * (1 - t));
    const int green = t < 0.5 ? static_cast<int>(510 * t) : 255;
    gradient.row(i).setTo(cv::Scalar(0, green, red));
  }
  return {gradient, meter_height, meter_width};
}

cv::Mat _rounded_rect_mask(int h, int w, int radius) {
  // Capped at half the shorter side so that the corner circles fit: a 10 by 40 mask with radius 8
  // uses 5.
  const int r = std::min({radius, h / 2, w / 2});
  cv::Mat mask(h, w, CV_8UC1, cv::Scalar(0));
  // Two overlapping rectangles form a cross that leaves the four corners empty; the circles then
  // fill these with rounded edges.
  cv::rectangle(mask, {r, 0}, {w - r, h}, 255, cv::FILLED);
  cv::rectangle(mask, {0, r}, {w, h - r}, 255, cv::FILLED);
  for (cv::Point centre : {cv::Point(r, r), cv::Point(w - r, r), cv::Point(r, h - r), cv::Point(w - r, h - r)}) {
    cv::circle(mask, centre, r, 255, cv::FILLED);
  }
  return mask;
}

cv::Mat add_meter_overlay(const cv::Mat& frame, double scale, const cv::Mat& gradient, int meter_width,
                          const BgrColor& marker_color, double alpha, double meter_height_ratio,
                          int right_padding, int marker_height, int corner_radius,
                          const std::optional<MeterLabel>& marker_label) {
  const int h = frame.rows;
  const int w = frame.cols;
  const int bar_h = static_cast<int>(h * meter_height_ratio);
  // A frame of another type, or one the bar does not fit, comes back as an unmarked copy.
  if (frame.type() != CV_8UC3 || bar_h < 1 || bar_h > h || meter_width < 1 || meter_width > w) {
    return frame.clone();
  }

  cv::Mat bar_colours = gradient;
  // A gradient made for another frame height or meter width is replaced for this call, because
  // addWeighted needs inputs of equal size. The caller's image is not modified.
  if (gradient.type() != CV_8UC3 || gradient.rows != bar_h || gradient.cols != meter_width) {
    bar_colours = create_meter_gradient(h, meter_height_ratio, meter_width).gradient;
  }

  const int meter_x = std::max(0, w - meter_width - right_padding);
  const int meter_y = std::max(0, (h - bar_h) / 2);
  cv::Mat output = frame.clone();

  const cv::Rect bar_box(meter_x, meter_y, meter_width, bar_h);
  // Shares pixels with the output, so the masked copy below changes the output itself while pixels
  // outside the rounded shape keep the frame's content.
  cv::Mat bar = output(bar_box);
  cv::Mat blended;
  cv::addWeighted(bar, 1 - alpha, bar_colours, alpha, 0, blended);
  blended.copyTo(bar, _rounded_rect_mask(bar_h, meter_width, corner_radius));

  // NaN is drawn like 0, at mid-height; clamp would pass it through and the integer conversion
  // below would be undefined.
  const double position = std::isnan(scale) ? 0.0 : scale;
  const double normalized_scale = std::clamp((position + 255) / 510.0, 0.0, 1.0);
  const int mh = std::min(marker_height, bar_h);
  // Larger values sit higher, and the marker's own height is taken off the travel so it stays
  // within the bar. With a bar of 200 and a marker of 20, scale 255 gives 0, 0 gives 90 and -255
  // gives 180.
  const int marker_position = std::clamp(static_cast<int>((1 - normalized_scale) * (bar_h - mh)), 0, bar_h - mh);
  const int y0 = meter_y + marker_position;
  cv::Mat marker = output(cv::Rect(meter_x, y0, meter_width, mh));
  cv::addWeighted(marker, 1 - alpha, cv::Mat(marker.size(), marker.type(), scalar(marker_color)), alpha, 0, blended);
  blended.copyTo(marker, _rounded_rect_mask(mh, meter_width, corner_radius));

  if (marker_label && mh >= 8) {
    int text_h = 0;
    const int left_w = text_width(marker_label->left_text, &text_h);
    const int right_w = text_width(marker_label->right_text);
    const int text_x = meter_x + std::max(0, (meter_width - (left_w + right_w)) / 2);
    // putText takes the text's baseline, not its top, so half the text height is added to the
    // marker's middle.
    const int text_y = y0 + (mh + text_h) / 2;
    // putText draws at full strength. Blending this copy with the lettered marker gives the text
    // the same alpha as the bar, and pixels without text keep their colour.
    const cv::Mat before_text = marker.clone();
    cv::putText(output, marker_label->left_text, {text_x, text_y}, kLabelFont, kLabelScale,
                scalar(marker_label->left_color), kLabelThickness, cv::LINE_AA);
    cv::putText(output, marker_label->right_text, {text_x + left_w, text_y}, kLabelFont, kLabelScale,
                scalar(marker_label->right_color), kLabelThickness, cv::LINE_AA);
    cv::addWeighted(before_text, 1 - alpha, marker, alpha, 0, marker);
  }
  return output;
}

}  // namespace kestrovia::util
