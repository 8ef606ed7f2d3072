// The media types a camera extension works with on this host: video format descriptions,
// pixel buffers from a bounded pool, sample buffers and the host clock. Status codes follow the
// platform's conventions (0 is success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace standin::cmio {

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCVReturnInvalidArgument = -6661;
inline constexpr OSStatus kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

inline constexpr std::uint32_t kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0: invalid
  bool valid() const { return timescale > 0; }
  double seconds() const { return valid() ? double(value) / timescale : 0.0; }
};
inline constexpr CMTime kCMTimeInvalid{};

// The host clock: monotonic time in nanoseconds.
CMTime hostClockTime();

struct VideoFormatDescription {
  std::uint32_t mediaSubType = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Fails with kCMFormatDescriptionError_InvalidParameter for a size that is not positive.
OSStatus videoFormatDescriptionCreate(std::uint32_t pixelFormat, std::int32_t width,
                                      std::int32_t height,
                                      std::shared_ptr<const VideoFormatDescription>& out);

// BGRA pixel memory; rows are padded to a multiple of 64 bytes.
class PixelBuffer {
 public:
  PixelBuffer(std::int32_t width, std::int32_t height);
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytes_per_row_; }
  // Null unless locked.
  std::uint8_t* baseAddress() { return locked_ ? memory_.data() : nullptr; }
  OSStatus lockBaseAddress() { locked_ = true; return noErr; }
  OSStatus unlockBaseAddress() { locked_ = false; return noErr; }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::size_t bytes_per_row_;
  std::vector<std::uint8_t> memory_;
  bool locked_ = false;
};

// Buffers go back to the pool when the last reference to them is dropped. Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static OSStatus create(std::int32_t width, std::int32_t height, std::uint32_t pixelFormat,
                         std::shared_ptr<PixelBufferPool>& out);

  // Fails with kCVReturnWouldExceedAllocationThreshold while `threshold` buffers are in use.
  OSStatus createPixelBuffer(std::size_t threshold, std::shared_ptr<PixelBuffer>& out);
  std::size_t buffersInUse() const;

 private:
  PixelBufferPool(std::int32_t width, std::int32_t height) : width_(width), height_(height) {}
  void recycle(PixelBuffer* buffer);

  const std::int32_t width_;
  const std::int32_t height_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
  std::size_t in_use_ = 0;
};

struct SampleTimingInfo {
  CMTime duration = kCMTimeInvalid;
  CMTime presentationTimeStamp = kCMTimeInvalid;
  CMTime decodeTimeStamp = kCMTimeInvalid;
};

struct SampleBuffer {
  std::shared_ptr<PixelBuffer> imageBuffer;
  std::shared_ptr<const VideoFormatDescription> formatDescription;
  SampleTimingInfo timing;
};

// Fails with kCMSampleBufferError_InvalidMediaFormat when the buffer does not match the format.
OSStatus sampleBufferCreateForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                          std::shared_ptr<const VideoFormatDescription> format,
                                          const SampleTimingInfo& timing,
                                          std::shared_ptr<const SampleBuffer>& out);

}  // namespace standin::cmio
