// The newest accepted frame of the frame link: its JPEG bytes and header, replaced by every
// newer frame and decoded, once per frame, into a caller's BGRA pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera_extension/preferences_store.h"

namespace kestrovia::camera_extension {

// The 20-byte frame header as read by the extension: width and height are the wire's unsigned
// fields read as signed values.
struct FrameHeader {
  std::uint32_t frameNumber = 0;
  double timestamp = 0.0;  // sender's clock; kept, not used for output timing
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The largest picture a frame may carry: the largest format the camera can offer. A header or
// a JPEG announcing more is refused before anything is allocated for it.
inline constexpr std::int32_t MAX_FRAME_WIDTH = CaptureProfileBounds::MAX_WIDTH;
inline constexpr std::int32_t MAX_FRAME_HEIGHT = CaptureProfileBounds::MAX_HEIGHT;

struct JpegSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The picture size in a JPEG's frame header, read without decoding. None unless the bytes
// start with the JPEG start marker and well-formed segments lead to a frame header.
std::optional<JpegSize> jpegSize(std::span<const std::uint8_t> jpeg);

// Premultiplied BGRA pixels, width x 4 bytes per row, height rows; a JPEG of another size is
// scaled to fill that size. None when the bytes are not a JPEG that decodes, or when the
// requested size or the JPEG's own size is not positive or exceeds MAX_FRAME_WIDTH x
// MAX_FRAME_HEIGHT.
std::optional<std::vector<std::uint8_t>> decodeJPEG(std::span<const std::uint8_t> jpeg,
                                                    std::int32_t width, std::int32_t height);

// What became of one binary message.
enum class FrameVerdict {
  accepted,            // stored; shown unless its JPEG then fails to decode
  tooShort,            // ignored: no complete header
  staleNumber,         // ignored: frame number 0 or not above the last accepted one
  emptySize,           // stored as no frame: width or height not positive
  oversized,           // stored as no frame: the header's size exceeds the largest format
  notJPEG,             // stored as no frame: no JPEG frame header in the payload
  jpegSizeOutOfRange,  // stored as no frame: the JPEG's own size is empty or too large
  undecodable,         // found when the stored frame is first shown: it does not decode
};

struct FrameOutcome {
  FrameVerdict verdict = FrameVerdict::accepted;
  std::size_t messageBytes = 0;
  FrameHeader header;                  // zero when the message was too short
  std::uint32_t lastFrameNumber = 0;   // the last accepted number before this message
  std::optional<JpegSize> jpeg;        // the JPEG's own size when it could be read
};

// A line for a refused frame, for example
// "Frame link: refused frame 7: size 0x720 is empty, showing the placeholder".
std::string describeRefusal(const FrameOutcome& outcome);

// Thread-safe. The frame lock is held only to store or take references; decoding and copying
// run outside it.
class LatestFrame {
 public:
  using RefusalObserver = std::function<void(const FrameOutcome&)>;

  // `onUndecodable` hears of a stored frame whose JPEG does not decode, once per frame, on the
  // thread that tried to show it.
  explicit LatestFrame(RefusalObserver onUndecodable = {});

  // A binary frame message. Messages shorter than the header and numbers that are 0 or not
  // above the last accepted one have no effect. Any other message becomes the newest frame;
  // one whose size or payload cannot be shown is kept as no frame, so the placeholder, not an
  // older picture, is shown until a newer frame arrives.
  FrameOutcome offer(std::span<const std::uint8_t> message);

  // Forgets the stored frame; any frame number from 1 up is accepted again.
  void clear();

  // Copies the stored frame into `destination` (rows x bytes_per_row bytes), top-left aligned,
  // cut at the right and bottom. Each new frame is decoded once; later calls reuse the pixels.
  // False, destination untouched, when there is no frame or it cannot be shown.
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const;

  std::uint32_t lastFrameNumber() const;
  std::optional<FrameHeader> latestFrameHeader() const;
  // Decodes done so far; a repeated frame is not decoded again.
  std::uint64_t decodeCount() const;

 private:
  using Pixels = std::shared_ptr<const std::vector<std::uint8_t>>;

  const RefusalObserver onUndecodable_;

  mutable std::mutex frameLock;
  std::shared_ptr<const std::vector<std::uint8_t>> latestFrame;  // null: no frame to show
  std::optional<FrameHeader> latestFrameHeader_;
  std::uint32_t lastFrameNumber_ = 0;
  std::uint64_t generation_ = 0;  // grows with every stored frame and every clear

  // The pixels of the last decoded frame; used by the showing thread.
  mutable std::mutex decodeLock;
  mutable std::uint64_t decodedGeneration_ = 0;
  mutable Pixels decoded_;  // null when that frame did not decode
  mutable std::uint64_t decodeCount_ = 0;
};

}  // namespace kestrovia::camera_extension
