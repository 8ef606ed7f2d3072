// CoreVideo and sample-buffer stand-in: pixel buffers with a lockable base address, and
// sample buffers carrying an image buffer and attachments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standin/avfoundation/core_media.h"
#include "standin/avfoundation/property_value.h"

namespace standin {

constexpr std::uint32_t kCVPixelFormatType_32BGRA = FourCC('B', 'G', 'R', 'A');
inline const std::string kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";

// A pixel buffer: height rows of bytes_per_row bytes. Its base address is readable only
// while it is locked.
class CVPixelBuffer {
 public:
  CVPixelBuffer(int width, int height, std::size_t bytes_per_row, std::uint32_t pixel_format);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytes_per_row() const { return bytes_per_row_; }
  std::uint32_t pixel_format() const { return pixel_format_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Test hooks: a buffer whose memory is gone reports a null base address.
  void simulate_null_base_address() { null_base_ = true; }
  int lock_count() const { return locks_; }
  int unlock_count() const { return unlocks_; }

 private:
  friend int CVPixelBufferLockBaseAddress(CVPixelBuffer*, std::uint64_t);
  friend int CVPixelBufferUnlockBaseAddress(CVPixelBuffer*, std::uint64_t);
  friend void* CVPixelBufferGetBaseAddress(CVPixelBuffer*);

  int width_;
  int height_;
  std::size_t bytes_per_row_;
  std::uint32_t pixel_format_;
  std::vector<std::uint8_t> bytes_;
  bool null_base_ = false;
  int locks_ = 0;
  int unlocks_ = 0;
};

constexpr int kCVReturnSuccess = 0;
constexpr int kCVReturnInvalidArgument = -6661;

int CVPixelBufferLockBaseAddress(CVPixelBuffer* buffer, std::uint64_t flags);
int CVPixelBufferUnlockBaseAddress(CVPixelBuffer* buffer, std::uint64_t flags);
// Null while the buffer is not locked (and for a buffer whose memory is gone).
void* CVPixelBufferGetBaseAddress(CVPixelBuffer* buffer);
std::size_t CVPixelBufferGetBytesPerRow(const CVPixelBuffer* buffer);
std::size_t CVPixelBufferGetWidth(const CVPixelBuffer* buffer);
std::size_t CVPixelBufferGetHeight(const CVPixelBuffer* buffer);

// A BGRA pixel buffer whose rows are padded to a multiple of row_alignment bytes, filled
// from an 8-bit BGR image (alpha 255).
std::shared_ptr<CVPixelBuffer> make_bgra_pixel_buffer(const std::uint8_t* bgr, int width, int height,
                                                      std::size_t bgr_stride, std::size_t row_alignment = 64);

struct CMSampleBuffer {
  std::shared_ptr<CVPixelBuffer> image_buffer;  // may be null
  std::vector<std::pair<std::string, PropertyValue>> attachments;
};
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;

// The attachment under key, or null.
const PropertyValue* CMGetAttachment(const CMSampleBuffer* buffer, const std::string& key);
CVPixelBuffer* CMSampleBufferGetImageBuffer(const CMSampleBuffer* buffer);

}  // namespace standin
