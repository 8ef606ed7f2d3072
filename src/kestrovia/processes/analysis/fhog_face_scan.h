// The body of FaceScan, included by the source of each instruction-set build.
#pragma once

// dlib adds the four lanes of a vector in another order where SSE3 or SSE4.1 is there (AVX2
// brings both), which changes the features in their last bits; it keeps the generic build's
// order with these two unset. Its eight-lane AVX code is element by element and stays.
#include <dlib/simd/simd_check.h>
#undef DLIB_HAVE_SSE3
#undef DLIB_HAVE_SSE41

#include <dlib/image_processing.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>

#include "kestrovia/processes/analysis/face_scan.h"

namespace kestrovia {
namespace {

class FhogFaceScan final : public FaceScan {
 public:
  FhogFaceScan(const dlib::frontal_face_detector& detector, const char* instruction_set)
      : instruction_set_(instruction_set) {
    scanner_.copy_configuration(detector.get_scanner());
    for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
      filters_.push_back(scanner_.build_fhog_filterbank(detector.get_w(i)));
      thresholds_.push_back(detector.get_w(i)(scanner_.get_num_dimensions()));
    }
  }

  void load(const cv::Mat& gray) override {
    CV_Assert(gray.type() == CV_8UC1);
    dlib::pyramid_up(dlib::cv_image<unsigned char>(gray), upsampled_, pyramid_);
    scanner_.load(upsampled_);
  }

  std::vector<std::pair<double, dlib::rectangle>> scan(unsigned long i, double adjust) const override {
    std::vector<std::pair<double, dlib::rectangle>> dets;
    scanner_.detect(filters_.at(i), dets, thresholds_[i] + adjust);
    return dets;
  }

  dlib::rectangle rect_down(const dlib::rectangle& rect) const override { return pyramid_.rect_down(rect); }
  unsigned long detectors() const override { return filters_.size(); }
  double threshold(unsigned long i) const override { return thresholds_.at(i); }
  const char* instruction_set() const override { return instruction_set_; }

 private:
  using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;
  const char* instruction_set_;
  Scanner scanner_;
  std::vector<Scanner::fhog_filterbank> filters_;
  std::vector<double> thresholds_;
  dlib::pyramid_down<2> pyramid_;
  dlib::array2d<unsigned char> upsampled_;  // reused from frame to frame
};

}  // namespace
}  // namespace kestrovia
