// Face box, landmark array, HSV skin band masks and pixel lists of the analysis images.
#pragma once

#include <array>
#include <cstdint>

#include <dlib/geometry/rectangle.h>
#include <dlib/image_processing/full_object_detection.h>
#include <opencv2/core.hpp>

namespace kestrovia {

// Position and size of a detector rectangle: left, top, right - left, bottom - top
// (no +1, no clipping).
struct FaceBox {
  long x = 0;
  long y = 0;
  long w = 0;
  long h = 0;
  bool operator==(const FaceBox&) const = default;
};

FaceBox rect_to_bb(const dlib::rectangle& rect);

constexpr int kLandmarkCount = 68;

// Row i holds (x, y) of landmark i of the 68-point model, in image pixels.
template <typename T = std::int64_t>
using LandmarkArray = std::array<cv::Point_<T>, kLandmarkCount>;

// The first 68 parts of the shape, unchanged (points outside the image included).
// Throws std::invalid_argument for a shape with fewer parts.
template <typename T = std::int64_t>
LandmarkArray<T> shape_to_array(const dlib::full_object_detection& shape);

// Inclusive lower and upper HSV bounds (hue 0..179, saturation and value 0..255).
struct HsvBand {
  cv::Vec3b low;
  cv::Vec3b high;
};

inline const cv::Vec3b DEFAULT_SKIN_LOWER{0, 48, 80};
inline const cv::Vec3b DEFAULT_SKIN_UPPER{20, 255, 255};

struct MaskedImages {
  cv::Mat masked_bgr;  // the input where its HSV value lies in the band, black elsewhere
  cv::Mat masked_hsv;  // the HSV image under the same mask
};

// image: 8-bit, 3-channel BGR. Throws cv::Exception for anything else or an empty image.
MaskedImages apply_mask(const cv::Mat& image, const cv::Vec3b& lower_bound = DEFAULT_SKIN_LOWER,
                        const cv::Vec3b& upper_bound = DEFAULT_SKIN_UPPER);

// The pixels that are not entirely zero, in row-major order, as a new N x C single-channel
// matrix of the image's depth (N may be 0).
cv::Mat image_to_array(const cv::Mat& image);

// Count and per-channel means (B, G, R) of the pixels of an 8-bit 3-channel image that are
// not all zero; the same figures as image_to_array followed by column means, in one pass.
struct SkinStats {
  long pixels = 0;
  cv::Vec3d means;  // NaN in every channel when pixels is 0
};
SkinStats skin_stats(const cv::Mat& masked_bgr);

template <typename T>
LandmarkArray<T> shape_to_array(const dlib::full_object_detection& shape) {
  if (shape.num_parts() < kLandmarkCount) {
    throw std::invalid_argument("shape_to_array() - shape has fewer than 68 parts");
  }
  LandmarkArray<T> coords{};
  for (unsigned long i = 0; i < kLandmarkCount; ++i) {
    coords[i] = {static_cast<T>(shape.part(i).x()), static_cast<T>(shape.part(i).y())};
  }
  return coords;
}

}  // namespace kestrovia
