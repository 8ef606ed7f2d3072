// The item of both capture queues: the read flag and the image (BGR, 8 bits a channel).
#pragma once

#include <opencv2/core.hpp>

#include "interprocess/codec.h"

namespace kestrovia {

// (true, frame) for a captured frame; (false, empty image) tells the display that the
// camera cannot be used. Each message owns its image.
struct CaptureFrameMessage {
  bool ret = false;
  cv::Mat frame;

  template <typename F>
  void fields(F& f) {
    f(ret, frame);
  }
};

}  // namespace kestrovia
