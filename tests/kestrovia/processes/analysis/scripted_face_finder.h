// A face finder that reports scripted faces, for tests of the analysis without the model.
#pragma once

#include <deque>
#include <stdexcept>
#include <vector>

#include "kestrovia/processes/analysis/face_finder.h"
#include "kestrovia/util/face/image_helpers.h"

namespace kestrovia::testing {

// A frontal landmark layout scaled into a w x h frame; the face polygon covers roughly the
// middle third of the frame.
inline std::vector<dlib::point> layout_landmarks(int w, int h) {
  const auto px = [w](double fx) { return static_cast<long>(fx * w); };
  const auto py = [h](double fy) { return static_cast<long>(fy * h); };
  std::vector<dlib::point> p(68);
  for (int i = 0; i <= 16; ++i) {
    const double t = i / 16.0;
    p[i] = {px(0.35 + 0.3 * t), py(0.45 + 0.35 * (1.0 - std::abs(2 * t - 1)))};
  }
  for (int i = 17; i <= 26; ++i) p[i] = {px(0.37 + 0.26 * (i - 17) / 9.0), py(0.40)};
  for (int i = 27; i <= 30; ++i) p[i] = {px(0.5), py(0.42 + 0.04 * (i - 27))};
  for (int i = 31; i <= 35; ++i) p[i] = {px(0.47 + 0.015 * (i - 31)), py(0.57)};
  const double eye[6][2] = {{0.40, 0.45}, {0.42, 0.43}, {0.44, 0.43}, {0.46, 0.45}, {0.44, 0.47}, {0.42, 0.47}};
  for (int i = 0; i < 6; ++i) {
    p[36 + i] = {px(eye[i][0]), py(eye[i][1])};
    p[42 + i] = {px(eye[i][0] + 0.14), py(eye[i][1])};
  }
  for (int i = 48; i <= 67; ++i) p[i] = {px(0.45 + 0.1 * (i - 48) / 19.0), py(0.65)};
  p[48] = {px(0.44), py(0.64)};
  p[54] = {px(0.56), py(0.64)};
  return p;
}

class ScriptedFaceFinder : public FaceFinder {
 public:
  // Each detect() takes the next entry: the number of faces, or -1 to fail. After the script
  // ends, every call reports `then` faces.
  explicit ScriptedFaceFinder(std::vector<int> face_counts, int then = 1, double score = 1.5)
      : script_(face_counts.begin(), face_counts.end()), then_(then), score_(score) {}

  std::vector<FaceDetection> detect(const cv::Mat& gray) override {
    ++detect_calls;
    int n = then_;
    if (!script_.empty()) {
      n = script_.front();
      script_.pop_front();
    }
    if (n < 0) throw std::runtime_error("scripted detector failure");
    std::vector<FaceDetection> faces;
    for (int i = 0; i < n; ++i) {
      faces.push_back({dlib::rectangle(gray.cols / 3 + i, gray.rows / 3, 2 * gray.cols / 3, 3 * gray.rows / 4),
                       score_ + i, 0});
    }
    return faces;
  }

  dlib::full_object_detection landmarks(const cv::Mat& gray, const dlib::rectangle& rect) override {
    return dlib::full_object_detection(rect, layout_landmarks(gray.cols, gray.rows));
  }

  int detect_calls = 0;

 private:
  std::deque<int> script_;
  int then_;
  double score_;
};

}  // namespace kestrovia::testing
