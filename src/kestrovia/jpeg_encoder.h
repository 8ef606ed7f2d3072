// JPEG encoding of 8-bit images straight from OpenCV's channel order, with libjpeg-turbo's
// TurboJPEG interface: the files cv::imencode writes (4:2:0 chroma subsampling, accurate DCT),
// without its per-row colour swap.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrovia {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // image: 8-bit gray, BGR or BGRA (alpha ignored); other images, the empty one too, go
  // through cv::imencode, whose errors reach the caller. quality 0-100. False when the image
  // could not be encoded. Not for two threads at once.
  bool encode(const cv::Mat& image, int quality, std::vector<std::uint8_t>& jpeg);

 private:
  void* handle_;
  // Room for the largest JPEG of the largest image so far, kept from image to image.
  unsigned char* buffer_ = nullptr;
  unsigned long buffer_size_ = 0;
};

}  // namespace kestrovia
