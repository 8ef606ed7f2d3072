// Debug image views of the skin calibration and the skin mask.
//
// Views are drawn only while ENABLE_SKIN_CALIBRATION_DEBUG_VIEW is on: each in the image window
// of its name (standin/image_windows), or handed to the installed sink instead. Without a
// display, showing throws std::runtime_error to the caller.
#pragma once

#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "constants.h"

namespace kestrovia {

using DebugViewSink = std::function<void(const std::string& window_name, const cv::Mat& preview)>;

// Replaces the process's sink (an empty function removes it and shows in windows again);
// returns the previous one.
DebugViewSink set_debug_view_sink(DebugViewSink sink);

// The image magnified scale times with nearest-neighbour pixels, shown in the window
// window_name (then a 1 ms key wait lets the windows repaint) or handed to the sink.
void _show_debug_calibration_image(const std::string& window_name, const cv::Mat& image, int scale = 3,
                                   const Constants& constants = Constants::get());

// N x 3 HSV pixels laid out tile_width to a row (the last row padded black), as BGR.
void _show_debug_hsv_array(const std::string& window_name, const cv::Mat& hsv_arr, int tile_width = 32,
                           int scale = 8, const Constants& constants = Constants::get());

}  // namespace kestrovia
