#include "kestrovia/processes/analysis/face_finder.h"

#include <algorithm>
#include <utility>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include "kestrovia/processes/analysis/face_scan.h"
#include "kestrovia/processes/analysis/task_pool.h"

namespace kestrovia {

// The frontal face detector's own work split in two: the feature pyramid of the enlarged
// image is built once, then its sub-detectors scan it side by side on a pool of threads that
// lives as long as the finder. The detections are merged and suppressed exactly as dlib's
// object_detector does, so the faces, scores and sub-detector indices are those of the
// detector run as a whole.
struct DlibFaceFinder::Impl {
  explicit Impl(unsigned scan_threads) : scan(make_face_scan(detector)), pool(scan_threads) {}

  std::vector<dlib::rect_detection> run(const cv::Mat& gray, double adjust_threshold) {
    scan->load(gray);
    std::vector<std::vector<std::pair<double, dlib::rectangle>>> per_filter(scan->detectors());
    pool.run(per_filter.size(), [&](std::size_t i) { per_filter[i] = scan->scan(i, adjust_threshold); });
    std::vector<dlib::rect_detection> accumulated;
    for (unsigned long i = 0; i < per_filter.size(); ++i) {
      for (const auto& [score, rect] : per_filter[i]) {
        dlib::rect_detection d;
        d.detection_confidence = score - scan->threshold(i);
        d.weight_index = i;
        d.rect = rect;
        accumulated.push_back(d);
      }
    }
    if (per_filter.size() > 1) {
      std::sort(accumulated.rbegin(), accumulated.rend());
    }
    const dlib::test_box_overlap& overlaps = detector.get_overlap_tester();
    std::vector<dlib::rect_detection> kept;
    for (const auto& d : accumulated) {
      const bool suppressed =
          std::any_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) { return overlaps(k.rect, d.rect); });
      if (!suppressed) {
        kept.push_back(d);
      }
    }
    return kept;
  }

  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  std::unique_ptr<FaceScan> scan;
  TaskPool pool;
  dlib::shape_predictor predictor;
};

DlibFaceFinder::DlibFaceFinder(const std::string& model_path, unsigned scan_threads)
    : impl_(std::make_unique<Impl>(scan_threads)) {
  try {
    dlib::deserialize(model_path) >> impl_->predictor;
  } catch (const std::exception& e) {
    throw LandmarkModelError(e.what());
  }
  if (impl_->predictor.num_parts() < 68) {
    throw LandmarkModelError("the model has " + std::to_string(impl_->predictor.num_parts()) +
                             " landmarks, 68 are needed");
  }
}

DlibFaceFinder::~DlibFaceFinder() = default;

std::vector<FaceDetection> DlibFaceFinder::detect(const cv::Mat& gray) {
  CV_Assert(gray.type() == CV_8UC1);
  const std::vector<dlib::rect_detection> found = impl_->run(gray, kDetectionThreshold);
  std::vector<FaceDetection> faces;
  faces.reserve(found.size());
  for (const auto& d : found) {
    faces.push_back({impl_->scan->rect_down(d.rect), d.detection_confidence, d.weight_index});
  }
  return faces;
}

dlib::full_object_detection DlibFaceFinder::landmarks(const cv::Mat& gray, const dlib::rectangle& rect) {
  CV_Assert(gray.type() == CV_8UC1);
  const dlib::cv_image<unsigned char> image(gray);
  return impl_->predictor(image, rect);
}

}  // namespace kestrovia
