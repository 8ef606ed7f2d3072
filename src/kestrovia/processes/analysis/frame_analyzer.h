// What one analysis frame shows: the faces found and, for exactly one face, its skin region,
// calibrated skin mask and mean skin colour.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "kestrovia/processes/analysis/face_finder.h"
#include "kestrovia/util/face/image_helpers.h"

namespace kestrovia {

struct SingleFace {
  double raw_confidence = 0.0;  // the detector's score
  double confidence = 0.0;      // detector_score_to_confidence of it
  cv::Mat face;                 // the frame inside the face polygon, eyes and outside black
  cv::Mat mask;                 // face after the calibrated skin band
  long mask_pixels = 0;         // pixels of mask that are not all zero
  cv::Vec3d skin_means;         // B, G, R means over those pixels; NaN when there are none
  double pulse = 0.0;           // (mean G + 1) / (mean R + 1); NaN without skin pixels
  bool mask_valid = false;      // skin pixels, finite means and a finite ratio
};

struct FrameAnalysis {
  int face_count = 0;
  std::optional<SingleFace> single;  // only when exactly one face was found
};

class FrameAnalyzer {
 public:
  FrameAnalyzer(FaceFinder& finder, const HsvBand& skin_band) : finder_(finder), skin_band_(skin_band) {}

  // frame: 8-bit BGR. Errors of the detector, the predictor or the image operations reach the
  // caller.
  FrameAnalysis analyse(const cv::Mat& frame) const;

 private:
  FaceFinder& finder_;
  HsvBand skin_band_;
};

}  // namespace kestrovia
