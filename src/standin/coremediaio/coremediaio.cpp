/*
 * Creates the format descriptions, pixel buffers and sample buffers that a stream sends. The
 * factories check their input first and write `out` only on success, so a failed call leaves the
 * caller's pointer as it was. A pool hands out buffers whose deleter brings them back through
 * recycle, which makes room under the caller's threshold again.
 */
#include "standin/coremediaio/coremediaio.h"

#include <chrono>

namespace standin::cmio {

CMTime hostClockTime() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 1'000'000'000};
}

OSStatus videoFormatDescriptionCreate(std::uint32_t pixelFormat, std::int32_t width,
                                      std::int32_t height,
                                      std::shared_ptr<const VideoFormatDescription>& out) {
  if (width <= 0 || height <= 0) return kCMFormatDescriptionError_InvalidParameter;
  out = std::make_shared<const VideoFormatDescription>(
      VideoFormatDescription{pixelFormat, width, height});
  return noErr;
}

// Rounds the row up to 64 bytes: a width of 100 needs 400 bytes and gets 448.
PixelBuffer::PixelBuffer(std::int32_t width, std::int32_t height)
    : width_(width),
      height_(height),
      bytes_per_row_((static_cast<std::size_t>(width) * 4 + 63) / 64 * 64),
      memory_(bytes_per_row_ * static_cast<std::size_t>(height), 0) {}

OSStatus PixelBufferPool::create(std::int32_t width, std::int32_t height,
                                 std::uint32_t pixelFormat,
                                 std::shared_ptr<PixelBufferPool>& out) {
  if (width <= 0 || height <= 0 || pixelFormat != kCVPixelFormatType_32BGRA) {
    return kCVReturnInvalidArgument;
  }
  // The constructor is private, so std::make_shared cannot be used here.
  out.reset(new PixelBufferPool(width, height));
  return noErr;
}

OSStatus PixelBufferPool::createPixelBuffer(std::size_t threshold,
                                            std::shared_ptr<PixelBuffer>& out) {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    // Counting under the lock before the buffer exists keeps concurrent callers within the
    // threshold: with 2, a third call fails until a buffer returns.
    if (in_use_ >= threshold) return kCVReturnWouldExceedAllocationThreshold;
    ++in_use_;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_);
  // A weak reference lets a buffer outlive its pool; the deleter then frees it instead of
  // recycling it.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  out = std::shared_ptr<PixelBuffer>(buffer.release(), [pool](PixelBuffer* returned) {
    if (const auto owner = pool.lock()) {
      owner->recycle(returned);
    } else {
      delete returned;
    }
  });
  return noErr;
}

std::size_t PixelBufferPool::buffersInUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
  // The next user must lock the buffer again before baseAddress gives a pointer. The old pixels
  // stay in it.
  buffer->unlockBaseAddress();
  std::lock_guard lock(mutex_);
  --in_use_;
  free_.emplace_back(buffer);
}

OSStatus sampleBufferCreateForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                          std::shared_ptr<const VideoFormatDescription> format,
                                          const SampleTimingInfo& timing,
                                          std::shared_ptr<const SampleBuffer>& out) {
  if (!imageBuffer || !format || imageBuffer->width() != format->width ||
      imageBuffer->height() != format->height) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  out = std::make_shared<const SampleBuffer>(
      SampleBuffer{std::move(imageBuffer), std::move(format), timing});
  return noErr;
}

}  // namespace standin::cmio
