#include "kestrovia/processes/analysis/face_finder.h"

#include <algorithm>
#include <future>
#include <utility>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>

namespace kestrovia {

// The frontal face detector's own work split in two: the feature pyramid of the enlarged
// image is built once, then its sub-detectors scan it in parallel, one thread each. The
// detections are merged and suppressed exactly as dlib's object_detector does, so the faces,
// scores and sub-detector indices are those of the detector run as a whole.
struct DlibFaceFinder::Impl {
  using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;

  Impl() {
    scanner.copy_configuration(detector.get_scanner());
    for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
      filters.push_back(scanner.build_fhog_filterbank(detector.get_w(i)));
      thresholds.push_back(detector.get_w(i)(scanner.get_num_dimensions()));
    }
  }

  std::vector<dlib::rect_detection> run(const dlib::array2d<unsigned char>& image, double adjust_threshold) {
    scanner.load(image);
    const auto scan = [this, adjust_threshold](unsigned long i) {
      std::vector<std::pair<double, dlib::rectangle>> dets;
      scanner.detect(filters[i], dets, thresholds[i] + adjust_threshold);
      return dets;
    };
    std::vector<std::future<std::vector<std::pair<double, dlib::rectangle>>>> pending;
    for (unsigned long i = 1; i < filters.size(); ++i) {
      pending.push_back(std::async(std::launch::async, scan, i));
    }
    std::vector<std::vector<std::pair<double, dlib::rectangle>>> per_filter;
    per_filter.push_back(scan(0));
    for (auto& p : pending) {
      per_filter.push_back(p.get());
    }
    std::vector<dlib::rect_detection> accumulated;
    for (unsigned long i = 0; i < per_filter.size(); ++i) {
      for (const auto& [score, rect] : per_filter[i]) {
        dlib::rect_detection d;
        d.detection_confidence = score - thresholds[i];
        d.weight_index = i;
        d.rect = rect;
        accumulated.push_back(d);
      }
    }
    if (filters.size() > 1) {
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
  Scanner scanner;
  std::vector<Scanner::fhog_filterbank> filters;
  std::vector<double> thresholds;
  dlib::shape_predictor predictor;
  dlib::pyramid_down<2> pyramid;
  dlib::array2d<unsigned char> upsampled;  // reused from frame to frame
};

DlibFaceFinder::DlibFaceFinder(const std::string& model_path) : impl_(std::make_unique<Impl>()) {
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
  const dlib::cv_image<unsigned char> image(gray);
  dlib::pyramid_up(image, impl_->upsampled, impl_->pyramid);
  const std::vector<dlib::rect_detection> found = impl_->run(impl_->upsampled, kDetectionThreshold);
  std::vector<FaceDetection> faces;
  faces.reserve(found.size());
  for (const auto& d : found) {
    faces.push_back({impl_->pyramid.rect_down(d.rect), d.detection_confidence, d.weight_index});
  }
  return faces;
}

dlib::full_object_detection DlibFaceFinder::landmarks(const cv::Mat& gray, const dlib::rectangle& rect) {
  CV_Assert(gray.type() == CV_8UC1);
  const dlib::cv_image<unsigned char> image(gray);
  return impl_->predictor(image, rect);
}

}  // namespace kestrovia
