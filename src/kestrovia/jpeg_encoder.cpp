#include "kestrovia/jpeg_encoder.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <turbojpeg.h>

namespace kestrovia {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
  if (!handle_) throw std::runtime_error("JPEG encoder could not be created");
}

JpegEncoder::~JpegEncoder() {
  tjFree(buffer_);
  tjDestroy(handle_);
}

bool JpegEncoder::encode(const cv::Mat& image, int quality, std::vector<std::uint8_t>& jpeg) {
  int format = 0;
  int subsampling = TJSAMP_420;
  switch (image.empty() ? -1 : image.type()) {
    case CV_8UC1:
      format = TJPF_GRAY;
      subsampling = TJSAMP_GRAY;
      break;
    case CV_8UC3:
      format = TJPF_BGR;
      break;
    case CV_8UC4:
      format = TJPF_BGRX;
      break;
    default:
      return cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
  }
  const unsigned long bound = tjBufSize(image.cols, image.rows, subsampling);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (bound > buffer_size_) {
    tjFree(buffer_);
    buffer_size_ = 0;
    buffer_ = tjAlloc(static_cast<int>(bound));
    if (!buffer_) return false;
    buffer_size_ = bound;
  }
  // The accurate DCT, as cv::imencode uses it: the same file for the same image, and no
  // slower than the fast one on processors with wide vectors. Quality 0 counts as 1 there too.
  unsigned long size = buffer_size_;
  if (tjCompress2(handle_, image.data, image.cols, static_cast<int>(image.step), image.rows, format, &buffer_, &size,
                  subsampling, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    return false;
  }
  jpeg.assign(buffer_, buffer_ + size);
  return true;
}

}  // namespace kestrovia
