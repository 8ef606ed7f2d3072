// Messages into and out of the analysis worker.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "kestrovia/records/record_codec.h"

namespace kestrovia {

// One item of the queue "P0->A": the capture's read flag and the reduced BGR frame.
struct CaptureFrameMessage {
  bool ret = false;
  cv::Mat frame;

  template <typename F>
  void fields(F& f) {
    f(ret, frame);
  }
};

// One item of the queue "PA->B": the frame's records, the configured frame rate, the pulse
// window (newest first) and its capacity.
struct AnalysisMessage {
  phys_data_dict phys;
  display_dict display;
  int fps = 0;
  std::vector<double> ibi_win;
  int ibi_winsize = 0;

  template <typename F>
  void fields(F& f) {
    f(phys, display, fps, ibi_win, ibi_winsize);
  }
};

}  // namespace kestrovia
