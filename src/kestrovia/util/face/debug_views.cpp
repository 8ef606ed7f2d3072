/*
 * Shows calibration images while the debug setting is on. _show_debug_hsv_array tiles a list of
 * HSV pixels into a picture and hands it to _show_debug_calibration_image, which scales it and
 * passes it to the installed sink or, without one, to a window.
 */
#include "kestrovia/util/face/debug_views.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "standin/image_windows/image_windows.h"

namespace kestrovia {

namespace {

std::mutex sink_mutex;
DebugViewSink& installed_sink() {
  static DebugViewSink sink;
  return sink;
}

}  // namespace

DebugViewSink set_debug_view_sink(DebugViewSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(installed_sink(), std::move(sink));
}

void _show_debug_calibration_image(const std::string& window_name, const cv::Mat& image, int scale,
                                   const Constants& constants) {
  if (!constants.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW || image.empty()) {
    return;
  }
  DebugViewSink sink;
  {
    std::lock_guard lock(sink_mutex);
    // The sink is copied under the lock and called after its release, so it may itself call
    // set_debug_view_sink without a deadlock.
    sink = installed_sink();
  }
  // Shares the caller's pixels without a copy, so at scale 1 the sink sees the original data.
  cv::Mat preview = image;
  if (scale != 1) {
    cv::resize(image, preview, cv::Size(image.cols * scale, image.rows * scale), 0, 0, cv::INTER_NEAREST);
  }
  if (sink) {
    sink(window_name, preview);
    return;
  }
  standin::image_windows::show_image(window_name, preview);
  standin::image_windows::wait_key(1);
}

void _show_debug_hsv_array(const std::string& window_name, const cv::Mat& hsv_arr, int tile_width, int scale,
                           const Constants& constants) {
  if (!constants.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW || hsv_arr.empty()) {
    return;
  }
  cv::Mat pixels;
  // Flattens the input to one row per pixel with three columns.
  hsv_arr.reshape(1, static_cast<int>(hsv_arr.total() * hsv_arr.channels() / 3)).convertTo(pixels, CV_8U);
  const int count = pixels.rows;
  tile_width = std::max(1, std::min(tile_width, count));
  const int remainder = count % tile_width;
  // Zero rows, black in HSV, fill the last line: 10 pixels at width 4 get 2 more and form 3 lines
  // of 4.
  if (remainder != 0) {
    pixels.push_back(cv::Mat::zeros(tile_width - remainder, 3, CV_8U));
  }
  const cv::Mat hsv_image = pixels.reshape(3, pixels.rows / tile_width);
  cv::Mat bgr_image;
  cv::cvtColor(hsv_image, bgr_image, cv::COLOR_HSV2BGR);
  _show_debug_calibration_image(window_name, bgr_image, scale, constants);
}

}  // namespace kestrovia
