// Messages into and out of the analysis worker.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "kestrovia/processes/capture/capture_frame_message.h"
#include "kestrovia/records/record_codec.h"

namespace kestrovia {

// The items of "P0->A" are the capture worker's CaptureFrameMessage (reduced frames).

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
