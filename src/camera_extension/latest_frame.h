// The newest accepted frame of the frame link: its JPEG bytes and header, replaced by every
// newer frame and decoded on request into a caller's BGRA pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kestrovia::camera_extension {

// The 20-byte frame header as read by the extension: width and height are the wire's unsigned
// fields read as signed values.
struct FrameHeader {
  std::uint32_t frameNumber = 0;
  double timestamp = 0.0;  // sender's clock; kept, not used for output timing
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Largest side a header may announce before a decode is refused; keeps a corrupt header from
// asking for an unbounded allocation.
inline constexpr std::int32_t MAX_DECODE_SIDE = 16384;

// Premultiplied BGRA pixels, width x 4 bytes per row, height rows; the JPEG is scaled to fill
// that size. None when the bytes do not decode or the size is negative or too large. A width
// or height of 0 gives an empty buffer.
std::optional<std::vector<std::uint8_t>> decodeJPEG(std::span<const std::uint8_t> jpeg,
                                                    std::int32_t width, std::int32_t height);

// Thread-safe. The lock is held only to store or take references; decoding and copying run
// outside it.
class LatestFrame {
 public:
  // A binary frame message. Ignored when shorter than the header, when its number is 0 or
  // not above the last accepted one. True when it was accepted.
  bool offer(std::span<const std::uint8_t> message);

  // Forgets the stored frame; any frame number from 1 up is accepted again.
  void clear();

  // Decodes the stored frame into `destination` (rows x bytes_per_row bytes), top-left
  // aligned, cut at the right and bottom. False, destination untouched, when no frame is
  // stored or it does not decode.
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const;

  std::uint32_t lastFrameNumber() const;
  std::optional<FrameHeader> latestFrameHeader() const;

 private:
  mutable std::mutex frameLock;
  std::shared_ptr<const std::vector<std::uint8_t>> latestFrame;
  std::optional<FrameHeader> latestFrameHeader_;
  std::uint32_t lastFrameNumber_ = 0;
};

}  // namespace kestrovia::camera_extension
