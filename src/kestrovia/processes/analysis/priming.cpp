/*
 * Takes frames one by one until enough of them in a row show exactly one face, then hands back the
 * last of these with its face. Frames from the settle time are taken but not examined. A stop or a
 * frame with a false read flag ends the loop early, and the outcome then keeps primed false.
 */
#include "kestrovia/processes/analysis/priming.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "kestrovia/processes/analysis/face_confidence.h"
#include "textform/textform.h"

namespace kestrovia {

namespace {
// Bounds each wait for a frame, so the loop looks at stop_requested() again even when no frames
// come.
constexpr double kPrimingWaitSec = 0.5;
}

PrimingOutcome run_priming(const PrimingContext& ctx) {
  ctx.out << "ProcessAWorker.run() - entering initial face-detection priming loop" << std::endl;
  const double priming_started_at = ctx.clock();
  const int required_face_frames = std::max(1, ctx.constants.CALIBRATION_FACE_FRAMES_REQUIRED);
  int stable_face_frames = 0;
  bool settle_announced = false;
  PrimingOutcome outcome;

  while (!ctx.stop_requested()) {
    std::optional<CaptureFrame> item = ctx.next_frame(kPrimingWaitSec);
    if (!item) {
      // A wait without a frame neither advances nor resets the run of face frames.
      continue;
    }
    if (!item->ret) {
      ctx.out << "ProcessAWorker.run() - priming loop: failed to grab frame, exiting priming" << std::endl;
      break;
    }
    // The settle time counts from the start of priming, not from the first frame.
    if (ctx.clock() - priming_started_at < ctx.constants.CAMERA_SETTLE_TIME_SEC) {
      if (!settle_announced) {
        ctx.out << "ProcessAWorker.run() - waiting for camera settle ("
                << textform::fixed(ctx.constants.CAMERA_SETTLE_TIME_SEC, 1) << "s) before calibration" << std::endl;
        settle_announced = true;
      }
      continue;
    }
    cv::Mat gray;
    cv::cvtColor(item->frame, gray, cv::COLOR_BGR2GRAY);
    std::vector<FaceDetection> faces = ctx.finder.detect(gray);
    if (faces.size() == 1) {
      const double raw_confidence = faces[0].score;
      const double confidence = detector_score_to_confidence(raw_confidence);
      ++stable_face_frames;
      ctx.out << "ProcessAWorker.run() - Found 1 face during priming, raw_score: " << textform::str(raw_confidence)
              << ", confidence: " << textform::fixed(confidence, 3) << ", stable_face_frames=" << stable_face_frames
              << "/" << required_face_frames << std::endl;
      if (stable_face_frames >= required_face_frames) {
        outcome.primed = true;
        outcome.frame = item->frame;
        outcome.face = faces[0];
        return outcome;
      }
    } else if (stable_face_frames > 0) {
      ctx.out << "ProcessAWorker.run() - Priming lost stable face; resetting face-frame counter" << std::endl;
      stable_face_frames = 0;
    }
  }
  ctx.out << "ProcessAWorker.run() - priming did not complete (stop_event=" << textform::str(ctx.stop_requested())
          << "); exiting without calibration" << std::endl;
  return outcome;
}

}  // namespace kestrovia
