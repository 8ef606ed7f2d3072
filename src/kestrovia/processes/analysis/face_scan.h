// The frontal face detector's feature pyramid and sub-detector scans. The code is dlib's,
// compiled here once for the generic processor and once with AVX2; both give the same
// detections, and make_face_scan() takes the one this processor runs fastest.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <opencv2/core.hpp>

namespace kestrovia {

class FaceScan {
 public:
  virtual ~FaceScan() = default;
  // Enlarges gray (8-bit, one channel) once and builds the feature pyramid of the enlarged
  // image, replacing the previous one.
  virtual void load(const cv::Mat& gray) = 0;
  // The detections of sub-detector i whose score reaches its own threshold + adjust, best
  // first, in pixels of the enlarged image. Several threads may scan at once between loads.
  virtual std::vector<std::pair<double, dlib::rectangle>> scan(unsigned long i, double adjust) const = 0;
  // Brings a rectangle of the enlarged image back to the image given to load().
  virtual dlib::rectangle rect_down(const dlib::rectangle& rect) const = 0;
  virtual unsigned long detectors() const = 0;
  // The score sub-detector i needs before adjust.
  virtual double threshold(unsigned long i) const = 0;
  // The instruction set this scan was built for ("generic", "avx2").
  virtual const char* instruction_set() const = 0;
};

std::unique_ptr<FaceScan> make_face_scan_generic(const dlib::frontal_face_detector& detector);
// Needs a processor with AVX2.
std::unique_ptr<FaceScan> make_face_scan_avx2(const dlib::frontal_face_detector& detector);
// The AVX2 build when the processor has AVX2, otherwise the generic one.
std::unique_ptr<FaceScan> make_face_scan(const dlib::frontal_face_detector& detector);

}  // namespace kestrovia
