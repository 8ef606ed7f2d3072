/*
 * Keeps the newest frame compressed and decodes it when it is first asked for. offer checks a
 * message without decoding it and stores its payload, or null for a picture it refuses, under a
 * new generation number. copyLatestFrame compares that number with the one its cached pixels
 * belong to, decodes on a difference and copies the pixels out. frameLock guards the stored frame
 * and decodeLock the cached pixels; the two are never held together, so a slow decode does not
 * hold up offer.
 */
#include "camera_extension/latest_frame.h"

#include <algorithm>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrovia/frame_link.h"

namespace kestrovia::camera_extension {
namespace {

// The high byte comes first: 05 00 reads as 1280. The caller must have checked that two bytes are
// there.
std::uint16_t big_endian_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

bool is_start_of_frame(std::uint8_t marker) {
  // SOF0..SOF15 less DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool within_largest_format(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 && width <= MAX_FRAME_WIDTH && height <= MAX_FRAME_HEIGHT;
}

std::string size_text(std::int32_t width, std::int32_t height) {
  // As the wire carries them: unsigned.
  return std::to_string(static_cast<std::uint32_t>(width)) + "x" +
         std::to_string(static_cast<std::uint32_t>(height));
}

}  // namespace

// Walks the segments from marker to marker. After FF D8, a segment FF E0 00 10 puts pos at 4 on
// its length; adding 16 moves it to 20, where the next FF must stand.
std::optional<JpegSize> jpegSize(std::span<const std::uint8_t> jpeg) {
  const std::size_t size = jpeg.size();
  if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  for (;;) {
    // This also catches a segment length that pointed past the end of the data.
    if (pos >= size || jpeg[pos] != 0xFF) return std::nullopt;
    while (pos < size && jpeg[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= size) return std::nullopt;
    const std::uint8_t marker = jpeg[pos++];
    if (is_start_of_frame(marker)) {
      // Length (2), precision (1), height (2), width (2).
      if (pos + 7 > size || big_endian_u16(&jpeg[pos]) < 8) return std::nullopt;
      // The height comes before the width in the data. Either may be 0 here; callers reject that
      // with within_largest_format.
      return JpegSize{big_endian_u16(&jpeg[pos + 5]), big_endian_u16(&jpeg[pos + 3])};
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no parameters
    // A stuffed zero, a second start, the end or the scan before any frame header.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (pos + 2 > size) return std::nullopt;
    const std::uint16_t length = big_endian_u16(&jpeg[pos]);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (length < 2) return std::nullopt;
    pos += length;
  }
}

std::optional<std::vector<std::uint8_t>> decodeJPEG(std::span<const std::uint8_t> jpeg,
                                                    std::int32_t width, std::int32_t height) {
  if (!within_largest_format(width, height)) return std::nullopt;
  // The announced size is checked before OpenCV sees the data, so a few bytes claiming a huge
  // picture cannot cause a huge allocation.
  const auto own = jpegSize(jpeg);
  if (!own || !within_largest_format(own->width, own->height)) return std::nullopt;

  // The matrix refers to the caller's bytes without copying them; its constructor takes a
  // non-const pointer, and imdecode just reads.
  const cv::Mat encoded(1, static_cast<int>(jpeg.size()), CV_8UC1,
                        const_cast<std::uint8_t*>(jpeg.data()));
  cv::Mat image;
  try {
    image = cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (image.empty()) return std::nullopt;

  // Compares the decoded size, which can differ from the announced one when OpenCV applies an EXIF
  // rotation. Proportions are not kept: 640 x 480 shown as 1280 x 720 is stretched by 2 across and
  // 1.5 down.
  if (image.cols != width || image.rows != height) {
    cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4 * height);
  // Opaque pixels: premultiplied and straight alpha are the same.
  cv::Mat bgra(height, width, CV_8UC4, pixels.data());
  // bgra already has the right size and type, so cvtColor writes straight into the vector instead
  // of allocating.
  cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA);
  return pixels;
}

std::string describeRefusal(const FrameOutcome& outcome) {
  const FrameHeader& h = outcome.header;
  const std::string frame = "Frame link: refused frame " + std::to_string(h.frameNumber) + ": ";
  // Added for the verdicts that replace the stored frame with none. A short or stale message
  // leaves the earlier picture in place, so its line does not mention the placeholder.
  const std::string placeholder = ", showing the placeholder";
  const std::string largest = size_text(MAX_FRAME_WIDTH, MAX_FRAME_HEIGHT);
  switch (outcome.verdict) {
    case FrameVerdict::accepted: return {};
    case FrameVerdict::tooShort:
      return "Frame link: refused a message of " + std::to_string(outcome.messageBytes) +
             " bytes: shorter than the " + std::to_string(frame_link::FRAME_HEADER_SIZE) +
             "-byte frame header";
    case FrameVerdict::staleNumber:
      return frame + "its number is not above the last accepted " +
             std::to_string(outcome.lastFrameNumber);
    case FrameVerdict::emptySize:
      return frame + "size " + size_text(h.width, h.height) + " is empty" + placeholder;
    case FrameVerdict::oversized:
      return frame + "size " + size_text(h.width, h.height) + " exceeds the largest format " +
             largest + placeholder;
    case FrameVerdict::notJPEG:
      return frame + "its payload of " +
             std::to_string(outcome.messageBytes - frame_link::FRAME_HEADER_SIZE) +
             " bytes is not a JPEG image" + placeholder;
    case FrameVerdict::jpegSizeOutOfRange:
      return frame + "its JPEG is " +
             (outcome.jpeg ? size_text(outcome.jpeg->width, outcome.jpeg->height) : "?") +
             ", empty or beyond the largest format " + largest + placeholder;
    case FrameVerdict::undecodable:
      return frame + "its JPEG does not decode" + placeholder;
  }
  return {};
}

LatestFrame::LatestFrame(RefusalObserver onUndecodable)
    : onUndecodable_(std::move(onUndecodable)) {}

FrameOutcome LatestFrame::offer(std::span<const std::uint8_t> message) {
  FrameOutcome outcome;
  outcome.messageBytes = message.size();
  if (message.size() < frame_link::FRAME_HEADER_SIZE) {
    outcome.verdict = FrameVerdict::tooShort;
    return outcome;
  }
  const auto wire = frame_link::unpack_header(message.first<frame_link::FRAME_HEADER_SIZE>());
  FrameHeader& header = outcome.header;
  header.frameNumber = wire.frame_number;
  header.timestamp = wire.timestamp;
  // Wire values from 2^31 up turn negative, so 3000000000 is judged emptySize rather than
  // oversized; size_text still prints it as sent.
  header.width = static_cast<std::int32_t>(wire.width);
  header.height = static_cast<std::int32_t>(wire.height);

  // Judge what can be judged without decoding; nothing is allocated for a refused picture.
  const auto payload = message.subspan(frame_link::FRAME_HEADER_SIZE);
  if (header.width <= 0 || header.height <= 0) {
    outcome.verdict = FrameVerdict::emptySize;
  } else if (!within_largest_format(header.width, header.height)) {
    outcome.verdict = FrameVerdict::oversized;
  } else if (outcome.jpeg = jpegSize(payload); !outcome.jpeg) {
    outcome.verdict = FrameVerdict::notJPEG;
  } else if (!within_largest_format(outcome.jpeg->width, outcome.jpeg->height)) {
    outcome.verdict = FrameVerdict::jpegSizeOutOfRange;
  }
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
  if (outcome.verdict == FrameVerdict::accepted) {
    // The payload is a view of the caller's message, so it is copied, and before the lock is taken
    // to keep the locked part short.
    jpeg = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  }

  std::lock_guard lock(frameLock);
  outcome.lastFrameNumber = lastFrameNumber_;
  // Staleness overrides a verdict reached above. After frame 7, another 7 is stale whatever its
  // size, while an oversized 8 passes this point, stores null and makes 8 the last number.
  if (header.frameNumber == 0 || header.frameNumber <= lastFrameNumber_) {
    outcome.verdict = FrameVerdict::staleNumber;
    return outcome;
  }
  latestFrame = std::move(jpeg);
  latestFrameHeader_ = header;
  lastFrameNumber_ = header.frameNumber;
  ++generation_;
  return outcome;
}

void LatestFrame::clear() {
  std::lock_guard lock(frameLock);
  latestFrame.reset();
  latestFrameHeader_.reset();
  lastFrameNumber_ = 0;
  // The generation goes on counting rather than returning to 0; a repeated value could match the
  // cached pixels and show an old picture for a new frame.
  ++generation_;
}

bool LatestFrame::copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                                  std::size_t rows) const {
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
  FrameHeader header;
  std::uint64_t generation = 0;
  {
    // Bytes, header and generation are taken together so that they describe the same frame. The
    // shared pointer keeps the bytes alive if offer replaces them meanwhile.
    std::lock_guard lock(frameLock);
    jpeg = latestFrame;
    if (latestFrameHeader_) header = *latestFrameHeader_;
    generation = generation_;
  }

  Pixels pixels;
  bool failed_now = false;
  {
    std::lock_guard lock(decodeLock);
    // Both numbers start at 0 with no pixels cached, so before the first offer nothing is decoded
    // and the result is false.
    if (decodedGeneration_ != generation) {
      decoded_.reset();  // let the old pixels go before the new ones are made
      // Recorded before decoding, so a frame that fails is neither tried nor reported again on the
      // next call.
      decodedGeneration_ = generation;
      if (jpeg) {
        ++decodeCount_;
        if (auto decoded = decodeJPEG(*jpeg, header.width, header.height)) {
          decoded_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
        } else {
          failed_now = true;
        }
      }
    }
    pixels = decoded_;
  }
  // Reported after decodeLock is released, so the observer may call back into this object. jpeg
  // cannot be null here, since failed_now is set just after a decode attempt.
  if (failed_now && onUndecodable_) {
    FrameOutcome outcome;
    outcome.verdict = FrameVerdict::undecodable;
    outcome.messageBytes = frame_link::FRAME_HEADER_SIZE + jpeg->size();
    outcome.header = header;
    outcome.jpeg = jpegSize(*jpeg);
    onUndecodable_(outcome);
  }
  if (!pixels) return false;

  const std::size_t source_stride = static_cast<std::size_t>(header.width) * 4;
  // A 1280 x 720 frame copied into 480 rows of 2560 bytes yields its top-left 640 x 480 pixels. A
  // smaller frame leaves the rest of the destination as it was.
  const std::size_t copy_rows = std::min(static_cast<std::size_t>(header.height), rows);
  const std::size_t copy_bytes = std::min(source_stride, bytes_per_row);
  for (std::size_t r = 0; r < copy_rows; ++r) {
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

std::uint64_t LatestFrame::decodeCount() const {
  // Waits for a decode in progress, because that runs under the same lock.
  std::lock_guard lock(decodeLock);
  return decodeCount_;
}

}  // namespace kestrovia::camera_extension
