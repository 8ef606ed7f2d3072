// Image tools kept for manual use.
#pragma once

#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace kestrovia {

// Shows the image in the window `name` until q or Esc is pressed in it, then closes all image
// windows. Throws std::runtime_error without a display.
void display_image(const cv::Mat& image, const std::string& name = "");

// Steps through a video file from frame index `frame`, one frame per key, each with its reader
// position written on it: Esc stops, the left arrow goes back one frame (not before the first),
// any other key goes on. Returns when the file cannot be read or runs out; closes all image
// windows. Throws std::runtime_error without a display.
void run_video(const std::string& filename, int frame = 0);

// The frame with black bars added (never cropped) to reach the target width:height ratio;
// an odd extra pixel goes to the bottom or right. Throws std::invalid_argument for a target
// height of 0 or an empty frame.
cv::Mat add_zoom_padding(const cv::Mat& frame, std::pair<int, int> target_aspect_ratio = {16, 9});

}  // namespace kestrovia
