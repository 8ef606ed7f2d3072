/*
 * Turns facial landmarks into integer polygons and uses them as a stencil over a frame.
 * face_regions builds the outline and both eye contours, and face_image paints them into a mask
 * that it ANDs with the frame.
 */
#include "kestrovia/util/face/face_polygon.h"

#include <opencv2/imgproc.hpp>

namespace kestrovia {

namespace {

cv::Point point_of(const LandmarkArray<>& shape, int i) {
  return {static_cast<int>(shape[i].x), static_cast<int>(shape[i].y)};
}

}  // namespace

FaceRegions face_regions(const LandmarkArray<>& shape) {
  FaceRegions regions;
  regions.forehead_height = point_of(shape, 30).y - point_of(shape, 27).y;
  auto& poly = regions.face_poly;
  for (int i : {0, 1, 2, 3, 4, 5, 48, 31, 32, 33, 34, 35, 54, 11, 12, 13, 14, 15, 16}) {
    poly.push_back(point_of(shape, i));
  }
  // Image y grows downwards, so subtracting lifts the brow points: with point 27 at y 100 and
  // point 30 at y 140, the band ends 40 pixels above them. Point 26 comes before 17 because the
  // outline has just reached point 16 on the same side.
  poly.push_back(point_of(shape, 26) - cv::Point(0, regions.forehead_height));
  poly.push_back(point_of(shape, 17) - cv::Point(0, regions.forehead_height));
  for (int i = 36; i <= 41; ++i) {
    regions.left_eye.push_back(point_of(shape, i));
  }
  for (int i = 42; i <= 47; ++i) {
    regions.right_eye.push_back(point_of(shape, i));
  }
  return regions;
}

cv::Mat face_image(const cv::Mat& frame, const FaceRegions& regions) {
  CV_Assert(frame.type() == CV_8UC3);
  cv::Mat background = cv::Mat::zeros(frame.size(), CV_8UC3);
  cv::fillPoly(background, std::vector<std::vector<cv::Point>>{regions.face_poly}, cv::Scalar(255, 255, 255));
  // The eyes must be filled after the face, or the white polygon would cover them again.
  cv::fillPoly(background, std::vector<std::vector<cv::Point>>{regions.left_eye}, cv::Scalar(0, 0, 0));
  cv::fillPoly(background, std::vector<std::vector<cv::Point>>{regions.right_eye}, cv::Scalar(0, 0, 0));
  cv::Mat face;
  cv::bitwise_and(frame, background, face);
  return face;
}

}  // namespace kestrovia
