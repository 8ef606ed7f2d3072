#include "kestrovia/processes/analysis/face_finder.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>

namespace kestrovia {

struct DlibFaceFinder::Impl {
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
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
  std::vector<dlib::rect_detection> found;
  impl_->detector(impl_->upsampled, found, kDetectionThreshold);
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
