// Priming of the analysis worker: after the camera's settle time, wait until enough
// consecutive frames show exactly one face.
#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include <opencv2/core.hpp>

#include "constants.h"
#include "kestrovia/processes/analysis/face_finder.h"

namespace kestrovia {

// One item of the frame queue: the capture's read flag and the reduced frame.
struct CaptureFrame {
  bool ret = false;
  cv::Mat frame;
};

// Waits at most timeout seconds for the next frame; nullopt when none came.
using FrameWait = std::function<std::optional<CaptureFrame>(double timeout)>;

struct PrimingOutcome {
  bool primed = false;
  cv::Mat frame;       // the frame on which priming completed
  FaceDetection face;  // its one face
};

struct PrimingContext {
  FrameWait next_frame;
  std::function<bool()> stop_requested;
  FaceFinder& finder;
  const Constants& constants;
  std::function<double()> clock;  // monotonic seconds
  std::ostream& out;
};

// Runs priming and prints its lines, the "did not complete" line included.
PrimingOutcome run_priming(const PrimingContext& ctx);

}  // namespace kestrovia
