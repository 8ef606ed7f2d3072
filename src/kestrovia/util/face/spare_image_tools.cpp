/*
 * Offers a still image viewer, a frame-by-frame video viewer and a function that pads a frame to
 * an aspect ratio. Both viewers block the calling thread in a key loop and close all image windows
 * when the loop ends, not just their own.
 */
#include "kestrovia/util/face/spare_image_tools.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "standin/image_windows/image_windows.h"
#include "textform/textform.h"

namespace kestrovia {

namespace windows = standin::image_windows;

void display_image(const cv::Mat& image, const std::string& name) {
  for (;;) {
    windows::show_image(name, image);
    const int key = windows::wait_key(1);
    if ((key & 0xFF) == 'q' || key == 27) break;
  }
  windows::destroy_all_windows();
}

void run_video(const std::string& filename, int frame) {
  {
    // The inner block releases the video reader before the windows are closed.
    cv::VideoCapture video(filename, cv::CAP_FFMPEG);
    video.set(cv::CAP_PROP_POS_FRAMES, frame);
    cv::Mat picture;
    while (video.read(picture)) {
      // After a read the position already points at the next frame: with frame 5 on screen it is
      // 6, so stepping back must seek to position - 2, which is frame 4.
      const double position = video.get(cv::CAP_PROP_POS_FRAMES);
      cv::putText(picture, textform::str(position), {20, 20}, cv::FONT_HERSHEY_SIMPLEX, 1, {255, 255, 255}, 1);
      windows::show_image("", picture);
      const int key = windows::wait_key_ex(0);
      if (key == 27) break;
      if (key == windows::kKeyLeftArrow) video.set(cv::CAP_PROP_POS_FRAMES, std::max(0.0, position - 2));
    }
  }
  windows::destroy_all_windows();
}

cv::Mat add_zoom_padding(const cv::Mat& frame, std::pair<int, int> target_aspect_ratio) {
  // Both conditions guard the divisions below, by the frame's height and by the target's height.
  if (target_aspect_ratio.second == 0 || frame.empty()) {
    throw std::invalid_argument("add_zoom_padding() - needs a non-empty frame and a target height above 0");
  }
  const int h = frame.rows, w = frame.cols;
  const double current = static_cast<double>(w) / h;
  const double target = static_cast<double>(target_aspect_ratio.first) / target_aspect_ratio.second;
  int top = 0, bottom = 0, left = 0, right = 0;
  // A frame wider than the target gets bars above and below, any other gets them at the sides. For
  // 1000 x 501 and 16:9 the height should be 562, so 61 rows are missing: 30 go on top and 31
  // below.
  if (current > target) {
    const int delta_h = static_cast<int>(w / target) - h;
    top = delta_h / 2;
    bottom = delta_h - top;
  } else {
    const int delta_w = static_cast<int>(h * target) - w;
    left = delta_w / 2;
    right = delta_w - left;
  }
  cv::Mat padded;
  cv::copyMakeBorder(frame, padded, top, bottom, left, right, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  return padded;
}

}  // namespace kestrovia
