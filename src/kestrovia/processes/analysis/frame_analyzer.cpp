/*
 * Turns one BGR frame into a FrameAnalysis. Faces are sought on a gray copy, and a lone face goes
 * on to landmarks, the polygon cut-out, the skin band and the mean colours, each step working on
 * the result of the one before. With no face or several, the early return leaves single empty and
 * just the count is filled in.
 */
#include "kestrovia/processes/analysis/frame_analyzer.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "kestrovia/processes/analysis/face_confidence.h"
#include "kestrovia/util/face/debug_views.h"
#include "kestrovia/util/face/face_polygon.h"

namespace kestrovia {

FrameAnalysis FrameAnalyzer::analyse(const cv::Mat& frame) const {
  CV_Assert(!frame.empty() && frame.type() == CV_8UC3);
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  const std::vector<FaceDetection> faces = finder_.detect(gray);
  FrameAnalysis result;
  result.face_count = static_cast<int>(faces.size());
  if (faces.size() != 1) {
    return result;
  }
  SingleFace& one = result.single.emplace();
  one.raw_confidence = faces[0].score;
  one.confidence = detector_score_to_confidence(one.raw_confidence);

  const auto shape = shape_to_array(finder_.landmarks(gray, faces[0].rect));
  one.face = face_image(frame, face_regions(shape));
  _show_debug_calibration_image("2 - Face", one.face);
  one.mask = apply_mask(one.face, skin_band_.low, skin_band_.high).masked_bgr;
  _show_debug_calibration_image("2 - Mask", one.mask);

  const SkinStats stats = skin_stats(one.mask);
  one.mask_pixels = stats.pixels;
  one.skin_means = stats.means;
  // The + 1.0 keeps the division defined when the mean red is 0: a mean G of 99 and a mean R of
  // 124 give 100 / 125 = 0.8.
  one.pulse = (one.skin_means[1] + 1.0) / (one.skin_means[2] + 1.0);
  one.mask_valid = stats.pixels > 0 && std::isfinite(one.skin_means[0]) && std::isfinite(one.skin_means[1]) &&
                   std::isfinite(one.skin_means[2]) && std::isfinite(one.pulse);
  return result;
}

}  // namespace kestrovia
