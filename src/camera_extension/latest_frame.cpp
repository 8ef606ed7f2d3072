#include "camera_extension/latest_frame.h"

#include <algorithm>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrovia/frame_link.h"

namespace kestrovia::camera_extension {

std::optional<std::vector<std::uint8_t>> decodeJPEG(std::span<const std::uint8_t> jpeg,
                                                    std::int32_t width, std::int32_t height) {
  if (jpeg.empty()) return std::nullopt;
  if (width < 0 || height < 0 || width > MAX_DECODE_SIDE || height > MAX_DECODE_SIDE) {
    return std::nullopt;
  }
  const cv::Mat encoded(1, static_cast<int>(jpeg.size()), CV_8UC1,
                        const_cast<std::uint8_t*>(jpeg.data()));
  cv::Mat image;
  try {
    image = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (image.empty()) return std::nullopt;

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4 * height, 0);
  if (width == 0 || height == 0) return pixels;
  if (image.cols != width || image.rows != height) {
    cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  }
  // Opaque pixels: premultiplied and straight alpha are the same.
  cv::Mat bgra(height, width, CV_8UC4, pixels.data());
  cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA);
  return pixels;
}

bool LatestFrame::offer(std::span<const std::uint8_t> message) {
  if (message.size() < frame_link::FRAME_HEADER_SIZE) return false;
  const auto wire = frame_link::unpack_header(message.first<frame_link::FRAME_HEADER_SIZE>());
  FrameHeader header;
  header.frameNumber = wire.frame_number;
  header.timestamp = wire.timestamp;
  header.width = static_cast<std::int32_t>(wire.width);
  header.height = static_cast<std::int32_t>(wire.height);
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(
      message.begin() + frame_link::FRAME_HEADER_SIZE, message.end());

  std::lock_guard lock(frameLock);
  if (header.frameNumber == 0 || header.frameNumber <= lastFrameNumber_) return false;
  latestFrame = std::move(payload);
  latestFrameHeader_ = header;
  lastFrameNumber_ = header.frameNumber;
  return true;
}

void LatestFrame::clear() {
  std::lock_guard lock(frameLock);
  latestFrame.reset();
  latestFrameHeader_.reset();
  lastFrameNumber_ = 0;
}

bool LatestFrame::copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                                  std::size_t rows) const {
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
  FrameHeader header;
  {
    std::lock_guard lock(frameLock);
    if (!latestFrame || !latestFrameHeader_) return false;
    jpeg = latestFrame;
    header = *latestFrameHeader_;
  }
  const auto pixels = decodeJPEG(*jpeg, header.width, header.height);
  if (!pixels) return false;

  const std::size_t source_stride = static_cast<std::size_t>(header.width) * 4;
  const std::size_t copy_rows = std::min(static_cast<std::size_t>(header.height), rows);
  const std::size_t copy_bytes = std::min(source_stride, bytes_per_row);
  for (std::size_t r = 0; r < copy_rows && copy_bytes > 0; ++r) {
    std::memcpy(destination + r * bytes_per_row, pixels->data() + r * source_stride, copy_bytes);
  }
  return true;
}

std::uint32_t LatestFrame::lastFrameNumber() const {
  std::lock_guard lock(frameLock);
  return lastFrameNumber_;
}

std::optional<FrameHeader> LatestFrame::latestFrameHeader() const {
  std::lock_guard lock(frameLock);
  return latestFrameHeader_;
}

}  // namespace kestrovia::camera_extension
