/*
 * Starts the four images as headers over one black pixel buffer, so drawing into one would change
 * them all.
 */
#include "kestrovia/records/display_dict.h"

namespace kestrovia {

cv::Mat blank_display_image() { return cv::Mat::zeros(display_dict::kBlankSide, display_dict::kBlankSide, CV_8UC3); }

display_dict::display_dict() {
  const cv::Mat blank = blank_display_image();
  camera = blank;
  face = blank;
  mask = blank;
  kestrovia_output = blank;
}

}  // namespace kestrovia
