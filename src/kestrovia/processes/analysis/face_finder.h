// Face detection and landmarks as the analysis uses them, behind an interface so that the
// analysis can run on scripted faces.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlib/geometry/rectangle.h>
#include <dlib/image_processing/full_object_detection.h>
#include <opencv2/core.hpp>

namespace kestrovia {

struct FaceDetection {
  dlib::rectangle rect;   // in pixels of the image given to detect()
  double score = 0.0;     // detector margin, above the threshold
  unsigned long idx = 0;  // sub-detector that found it
};

class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  // gray: 8-bit single channel.
  virtual std::vector<FaceDetection> detect(const cv::Mat& gray) = 0;
  virtual dlib::full_object_detection landmarks(const cv::Mat& gray, const dlib::rectangle& rect) = 0;
};

class LandmarkModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// dlib's frontal face detector run on the image enlarged once (one upsampling step) with the
// detection threshold 0.8, and the 68-point shape predictor loaded from a model file. Not for
// use by two threads at once.
class DlibFaceFinder final : public FaceFinder {
 public:
  static constexpr double kDetectionThreshold = 0.8;
  // Threads the sub-detector scans get beside the calling thread.
  static constexpr unsigned kScanThreads = 2;

  // Throws LandmarkModelError when the model file cannot be read as a shape predictor.
  explicit DlibFaceFinder(const std::string& model_path, unsigned scan_threads = kScanThreads);
  ~DlibFaceFinder() override;

  std::vector<FaceDetection> detect(const cv::Mat& gray) override;
  dlib::full_object_detection landmarks(const cv::Mat& gray, const dlib::rectangle& rect) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovia
