/*
 * Implements pixel buffers whose memory can be reached through the platform-style calls only
 * between lock and unlock, and lookups on sample buffers. Locks and unlocks are counted
 * separately, and comparing the two counts decides whether the base address is given out.
 * make_bgra_pixel_buffer fills a buffer through data(), which needs no lock.
 */
#include "standin/avfoundation/core_video.h"

#include <cstring>
#include <stdexcept>

namespace standin {

CVPixelBuffer::CVPixelBuffer(int width, int height, std::size_t bytes_per_row, std::uint32_t pixel_format)
    : width_(width), height_(height), bytes_per_row_(bytes_per_row), pixel_format_(pixel_format) {
  // Checked before the cast below, which would turn a negative height into a huge size.
  if (width < 0 || height < 0) throw std::invalid_argument("CVPixelBuffer: negative size");
  bytes_.resize(static_cast<std::size_t>(height) * bytes_per_row);
}

int CVPixelBufferLockBaseAddress(CVPixelBuffer* buffer, std::uint64_t) {
  if (!buffer) return kCVReturnInvalidArgument;
  ++buffer->locks_;
  return kCVReturnSuccess;
}

int CVPixelBufferUnlockBaseAddress(CVPixelBuffer* buffer, std::uint64_t) {
  // An unlock without an open lock is refused, so unlocks_ cannot pass locks_.
  if (!buffer || buffer->unlocks_ >= buffer->locks_) return kCVReturnInvalidArgument;
  ++buffer->unlocks_;
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBuffer* buffer) {
  // Locks nest: after two locks and one unlock the counts are 2 and 1, and the address is still
  // given.
  if (!buffer || buffer->null_base_ || buffer->locks_ == buffer->unlocks_) return nullptr;
  return buffer->bytes_.data();
}

std::size_t CVPixelBufferGetBytesPerRow(const CVPixelBuffer* buffer) { return buffer ? buffer->bytes_per_row() : 0; }
std::size_t CVPixelBufferGetWidth(const CVPixelBuffer* buffer) { return buffer ? buffer->width() : 0; }
std::size_t CVPixelBufferGetHeight(const CVPixelBuffer* buffer) { return buffer ? buffer->height() : 0; }

std::shared_ptr<CVPixelBuffer> make_bgra_pixel_buffer(const std::uint8_t* bgr, int width, int height,
                                                      std::size_t bgr_stride, std::size_t row_alignment) {
  std::size_t bpr = static_cast<std::size_t>(width) * 4;
  // Rounds up to the next multiple: width 10 needs 40 bytes, and (40 + 63) / 64 * 64 gives 64.
  // Width 16 needs exactly 64 and stays there.
  if (row_alignment > 1) bpr = (bpr + row_alignment - 1) / row_alignment * row_alignment;
  auto buffer = std::make_shared<CVPixelBuffer>(width, height, bpr, kCVPixelFormatType_32BGRA);
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* src = bgr + r * bgr_stride;
    std::uint8_t* dst = buffer->data() + r * bpr;
    for (int c = 0; c < width; ++c) {
      // The colour order is the same on both sides; only the pixel step changes, from 3 bytes to
      // 4.
      dst[4 * c] = src[3 * c];
      dst[4 * c + 1] = src[3 * c + 1];
      dst[4 * c + 2] = src[3 * c + 2];
      dst[4 * c + 3] = 255;
    }
  }
  return buffer;
}

// A linear search in stored order, so the first of two attachments with the same key wins.
const PropertyValue* CMGetAttachment(const CMSampleBuffer* buffer, const std::string& key) {
  if (!buffer) return nullptr;
  for (const auto& [k, v] : buffer->attachments)
    if (k == key) return &v;
  return nullptr;
}

CVPixelBuffer* CMSampleBufferGetImageBuffer(const CMSampleBuffer* buffer) {
  return buffer ? buffer->image_buffer.get() : nullptr;
}

}  // namespace standin
