/*
 * Checks how the newest frame of the link is taken in, decoded and copied out. Messages built from
 * a header and a JPEG go in through offer(), which judges them by length, number and size, and
 * copyLatestFrame() then writes the picture into a BGRA buffer. A frame that is newer but cannot
 * be shown still replaces the older one, so the copy fails instead of showing an outdated picture.
 * Buffers are filled with a sentinel byte beforehand, which reveals writes outside the frame or
 * after a failure. The JPEG size reader and the decoder are also tested on their own, with patched
 * and truncated files.
 */
#include "camera_extension/latest_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kestrovia/frame_link.h"
#include "test_images.h"

namespace {

using kestrovia::camera_extension::decodeJPEG;
using kestrovia::camera_extension::FrameOutcome;
using kestrovia::camera_extension::FrameVerdict;
using kestrovia::camera_extension::jpegSize;
using kestrovia::camera_extension::LatestFrame;
namespace fl = kestrovia::frame_link;

// Builds a complete message as the link would deliver it. The size is the header's claim and is
// independent of the JPEG's own, and the fixed time stamp 1.5 is what the header test expects to
// read back.
std::vector<std::uint8_t> message(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                                  const std::vector<std::uint8_t>& jpeg) {
  const std::string packed = fl::pack_packet({number, 1.5, width, height}, jpeg);
  return {packed.begin(), packed.end()};
}

// True when the message became the newest frame (shown or not).
bool offer(LatestFrame& frames, const std::vector<std::uint8_t>& bytes) {
  // Verdicts such as emptySize or notJPEG also give true, because those frames raise the last
  // number even though they have no picture to show.
  const auto verdict = frames.offer({bytes.data(), bytes.size()}).verdict;
  return verdict != FrameVerdict::tooShort && verdict != FrameVerdict::staleNumber;
}

// The same JPEG claiming another size in its frame header.
std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                    std::uint16_t height) {
  // Walks the JPEG's segments, starting after the two-byte start marker. Each segment has a
  // two-byte marker and then a big-endian length that counts itself but not the marker, hence the
  // extra 2: a segment at 2 with length 16 leads to 20. The bound i + 9 keeps the bytes patched
  // below inside the data.
  for (std::size_t i = 2; i + 9 < jpeg.size(); i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3])) {
    if (jpeg[i + 1] == 0xC0) {
      // The height comes before the width, each with its high byte first, after the marker, the
      // length and one byte of sample precision. 60000 is 0xEA60 and is stored as EA 60.
      jpeg[i + 5] = height >> 8;
      jpeg[i + 6] = height & 0xFF;
      jpeg[i + 7] = width >> 8;
      jpeg[i + 8] = width & 0xFF;
      return jpeg;
    }
  }
  // Not a fatal assertion, since those cannot be used in a function that returns a value.
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

// OpenCV's order is blue, green, red, so the large last value makes this one red.
const cv::Scalar RED{20, 30, 220};
const cv::Scalar BLUE{210, 60, 10};
// Marks buffer bytes that a copy must leave alone.
constexpr std::uint8_t SENTINEL = 0x5A;

TEST(LatestFrameAcceptance, KeepsOnlyNewerNonZeroFrameNumbers) {
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  struct Step {
    std::uint32_t number;
    bool accepted;
    std::uint32_t last_after;
  };
  // The steps share one LatestFrame, so their order matters. After 5, both the lower 4 and the
  // equal 5 are refused, and 0 is refused as well. The largest 32-bit number is accepted, which
  // shows that the comparison is unsigned: read as signed it would be -1.
  const std::array<Step, 6> steps{{
      {3, true, 3},
      {5, true, 5},
      {4, false, 5},
      {5, false, 5},
      {0, false, 5},
      {std::numeric_limits<std::uint32_t>::max(), true, std::numeric_limits<std::uint32_t>::max()},
  }};
  LatestFrame frames;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.number);
    EXPECT_EQ(offer(frames, message(step.number, 8, 8, jpeg)), step.accepted);
    EXPECT_EQ(frames.lastFrameNumber(), step.last_after);
  }
  // After the largest number no other could be accepted. Clearing resets the last number to 0, so
  // counting can begin at 1 again.
  frames.clear();
  EXPECT_EQ(frames.lastFrameNumber(), 0u);
  EXPECT_FALSE(frames.latestFrameHeader().has_value());
  EXPECT_TRUE(offer(frames, message(1, 8, 8, jpeg)));
}

TEST(LatestFrameAcceptance, ShortAndEmptyPayloadMessages) {
  LatestFrame frames;
  const auto header_only = message(7, 8, 8, {});
  // Four bytes of number, eight of time stamp and four each for width and height make 20.
  ASSERT_EQ(header_only.size(), 20u);
  // One byte short of a header, so not even the number may be taken from it.
  const std::vector<std::uint8_t> nineteen(header_only.begin(), header_only.end() - 1);
  EXPECT_FALSE(offer(frames, nineteen));
  EXPECT_EQ(frames.lastFrameNumber(), 0u);

  // A header with no JPEG is stored but cannot be shown.
  EXPECT_TRUE(offer(frames, header_only));
  EXPECT_EQ(frames.lastFrameNumber(), 7u);
  std::vector<std::uint8_t> buffer(8 * 4 * 8, SENTINEL);
  EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  // A failed copy must leave the destination as it was.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(8 * 4 * 8, SENTINEL));
}

TEST(LatestFrameAcceptance, HeaderFieldsReadAsSigned) {
  LatestFrame frames;
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  // 0x80000000 is the lowest signed 32-bit value. The frame still becomes the newest, but a
  // negative width leaves nothing to show.
  EXPECT_TRUE(offer(frames, message(1, 0x80000000u, 8, jpeg)));
  const auto header = frames.latestFrameHeader();
  ASSERT_TRUE(header.has_value());
  EXPECT_LT(header->width, 0);
  EXPECT_EQ(header->height, 8);
  EXPECT_DOUBLE_EQ(header->timestamp, 1.5);
  std::vector<std::uint8_t> buffer(8 * 4 * 8, SENTINEL);
  EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
}

TEST(LatestFrameCopy, DecodesIntoTheTopLeftCorner) {
  // The JPEG's top-left split block is red, the rest blue. Where the header's size differs from
  // the JPEG's, the picture is stretched to the header's size first.
  struct Case {
    const char* name;
    int header_w, header_h;
    int jpeg_w, jpeg_h, split_x, split_y;
    int dest_w, dest_h;
    int red_w, red_h;       // red block in the destination
    int frame_w, frame_h;   // part of the destination the frame covers
  };
  // In the larger frame the red block fills the whole 1280x720 destination, so no blue is visible
  // there. In the stretched case a 640x360 JPEG is doubled, which moves its split from 320, 180 to
  // 640, 360.
  const std::array<Case, 4> cases{{
      {"same size", 1280, 720, 1280, 720, 640, 360, 1280, 720, 640, 360, 1280, 720},
      {"smaller frame", 640, 360, 640, 360, 320, 180, 1280, 720, 320, 180, 640, 360},
      {"larger frame", 1920, 1080, 1920, 1080, 1280, 720, 1280, 720, 1280, 720, 1280, 720},
      {"stretched", 1280, 720, 640, 360, 320, 180, 1280, 720, 640, 360, 1280, 720},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatestFrame frames;
    const auto jpeg =
        test_images::jpeg(test_images::two_tone(c.jpeg_w, c.jpeg_h, c.split_x, c.split_y, RED, BLUE));
    ASSERT_TRUE(offer(frames, message(1, c.header_w, c.header_h, jpeg)));
    const std::size_t stride = static_cast<std::size_t>(c.dest_w) * 4;
    std::vector<std::uint8_t> buffer(stride * c.dest_h, SENTINEL);
    ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), stride, c.dest_h));

    auto at = [&](int x, int y) { return test_images::pixel(buffer, stride, x, y); };
    EXPECT_TRUE(test_images::near(at(4, 4), RED));
    // Samples stay 8 pixels away from the colour edge, where JPEG compression and stretching blend
    // the two colours.
    EXPECT_TRUE(test_images::near(at(c.red_w - 8, c.red_h - 8), RED));
    // Blue lies to the right just where the frame is wider than the red block, which leaves out
    // the larger frame.
    if (c.red_w < c.frame_w) {
      EXPECT_TRUE(test_images::near(at(c.red_w + 8, 4), BLUE));
    }
    if (c.red_h < c.frame_h) {
      EXPECT_TRUE(test_images::near(at(4, c.red_h + 8), BLUE));
    }
    // The frame's far corner is blue unless red covers all that is visible, as in the larger
    // frame.
    EXPECT_TRUE(test_images::near(at(c.frame_w - 8, c.frame_h - 8), c.red_w == c.frame_w ? RED : BLUE));
    // Applies to the smaller frame: the first pixel to its right, at 640, 0, and the destination's
    // last pixel, at 1279, 719, must be untouched.
    if (c.frame_w < c.dest_w) {
      EXPECT_EQ(at(c.frame_w, 0), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
      EXPECT_EQ(at(c.dest_w - 1, c.dest_h - 1), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
    }
  }
}

TEST(LatestFrameCopy, RowStrideWiderThanTheFrame) {
  LatestFrame frames;
  // cv::Mat takes rows first, so this picture is 10 wide and 4 high, like the header says.
  ASSERT_TRUE(offer(frames, message(1, 10, 4, test_images::jpeg(cv::Mat(4, 10, CV_8UC3, RED)))));
  const std::size_t stride = 64;  // 16 pixels of room, 10 used
  std::vector<std::uint8_t> buffer(stride * 6, SENTINEL);
  ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), stride, 6));
  // The frame's last pixel, at 9, 3, must be red. The first pixel to its right and the first row
  // below it must still hold the sentinel, which fails if rows are written at the frame's width
  // instead of the stride.
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, stride, 9, 3), RED));
  EXPECT_EQ(test_images::pixel(buffer, stride, 10, 0), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
  EXPECT_EQ(test_images::pixel(buffer, stride, 0, 4), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
}

// Covers both sizes the decoder has to judge before it allocates: the one asked for and the one in
// the JPEG itself. Two billion pixels each way would need 1.6e19 bytes.
TEST(DecodeJPEG, RefusesWhatCannotBeDecodedOrIsTooLarge) {
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  const std::vector<std::uint8_t> garbage(64, 0x42);
  EXPECT_FALSE(decodeJPEG(garbage, 8, 8).has_value());
  EXPECT_FALSE(decodeJPEG({}, 8, 8).has_value());
  EXPECT_FALSE(decodeJPEG(jpeg, -1, 8).has_value());
  EXPECT_FALSE(decodeJPEG(jpeg, 0, 8).has_value());
  EXPECT_FALSE(decodeJPEG(jpeg, 8, 0).has_value());
  // A header announcing more than the largest format must not make the decoder allocate it.
  EXPECT_FALSE(decodeJPEG(jpeg, 2'000'000'000, 2'000'000'000).has_value());
  // One pixel beyond the largest format in each direction in turn. Exactly 3840x2160 is accepted
  // further down.
  EXPECT_FALSE(decodeJPEG(jpeg, 3841, 2160).has_value());
  EXPECT_FALSE(decodeJPEG(jpeg, 3840, 2161).has_value());
  // Nor a JPEG that claims a huge picture of its own.
  EXPECT_FALSE(decodeJPEG(with_size(jpeg, 60000, 60000), 8, 8).has_value());
  const auto pixels = decodeJPEG(jpeg, 8, 8);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->size(), 8u * 8u * 4u);
  // The 8x8 picture is stretched to the size asked for, giving 3840 * 2160 * 4 = 33,177,600 bytes.
  const auto largest = decodeJPEG(jpeg, 3840, 2160);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 3840u * 2160u * 4u);
}

TEST(DecodeJPEG, SizeIsReadFromTheFrameHeaderWithoutDecoding) {
  // Rows come first, so this is 160 wide and 90 high. Unequal sides expose a reader that swaps
  // them.
  const auto jpeg = test_images::jpeg(cv::Mat(90, 160, CV_8UC3, RED));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::pair<int, int>> size;
  };
  // JPEG allows extra 0xFF bytes before a marker, so the reader has to skip them instead of taking
  // one for a marker code.
  std::vector<std::uint8_t> filled(jpeg.begin(), jpeg.begin() + 2);  // fill bytes before APP0
  filled.insert(filled.end(), {0xFF, 0xFF});
  filled.insert(filled.end(), jpeg.begin() + 2, jpeg.end());
  // A start marker and then a scan segment of length 2, which is just the length field. The real
  // frame header follows later, but the reader must give up at the scan.
  std::vector<std::uint8_t> scan_first{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  scan_first.insert(scan_first.end(), jpeg.begin() + 2, jpeg.end());
  // The patched case shows that reading applies no limit and treats the size as unsigned: 60000
  // comes back as it is, and refusing it is left to the decoder and to offer().
  const std::vector<Case> cases{
      {"encoder output", jpeg, std::pair{160, 90}},
      {"fill bytes", filled, std::pair{160, 90}},
      {"patched", with_size(jpeg, 60000, 1), std::pair{60000, 1}},
      {"cut before the frame header", {jpeg.begin(), jpeg.begin() + 30}, std::nullopt},
      {"no start marker", {jpeg.begin() + 2, jpeg.end()}, std::nullopt},
      {"scan before the frame header", scan_first, std::nullopt},
      {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = jpegSize(c.bytes);
    // Fatal, because the expected size is dereferenced below whenever one was read.
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) {
      EXPECT_EQ(size->width, c.size->first);
      EXPECT_EQ(size->height, c.size->second);
    }
  }
}

TEST(LatestFrameRefusal, FramesThatCannotBeShownShowNoFrameNotAnOlderOne) {
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  // One repeated byte, which lacks the JPEG start marker.
  const std::vector<std::uint8_t> random(256, 0x37);
  std::vector<std::uint8_t> cut_after_header(jpeg.begin(), jpeg.end());
  // Keep everything up to the scan's start: a readable size, no image data.
  for (std::size_t i = 2; i + 3 < cut_after_header.size();
       i += 2 + (cut_after_header[i + 2] << 8 | cut_after_header[i + 3])) {
    // 0xDA marks the start of the scan. Cutting at i removes that marker and everything after it,
    // while the frame header with the size stays.
    if (cut_after_header[i + 1] == 0xDA) {
      cut_after_header.resize(i);
      break;
    }
  }
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::uint8_t> payload;
    FrameVerdict verdict;
  };
  // The first five fail on the header's size although their payload is a good JPEG. The next four
  // have an acceptable header and fail on the payload. The last passes each check made on arrival
  // and fails when it is decoded.
  const std::vector<Case> cases{
      {"zero width", 0, 8, jpeg, FrameVerdict::emptySize},
      {"zero height", 8, 0, jpeg, FrameVerdict::emptySize},
      {"negative width", 0xFFFFFFFFu, 8, jpeg, FrameVerdict::emptySize},
      {"huge header", 16384, 16384, jpeg, FrameVerdict::oversized},
      {"wider than the largest format", 3841, 8, jpeg, FrameVerdict::oversized},
      {"random payload", 8, 8, random, FrameVerdict::notJPEG},
      {"no payload", 8, 8, {}, FrameVerdict::notJPEG},
      {"JPEG claiming a huge size", 8, 8, with_size(jpeg, 60000, 60000),
       FrameVerdict::jpegSizeOutOfRange},
      {"JPEG claiming no height", 8, 8, with_size(jpeg, 8, 0), FrameVerdict::jpegSizeOutOfRange},
      {"JPEG without image data", 8, 8, cut_after_header, FrameVerdict::accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the frames because the callback refers to it.
    std::vector<FrameOutcome> undecodable;
    LatestFrame frames([&](const FrameOutcome& outcome) { undecodable.push_back(outcome); });
    std::vector<std::uint8_t> buffer(8 * 4 * 8, SENTINEL);
    ASSERT_TRUE(offer(frames, message(1, 8, 8, jpeg)));
    // Copies the good frame first, so that an older decoded picture exists which could wrongly be
    // shown again.
    ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));

    const auto bad = message(2, c.width, c.height, c.payload);
    EXPECT_EQ(frames.offer({bad.data(), bad.size()}).verdict, c.verdict);
    EXPECT_EQ(frames.lastFrameNumber(), 2u);
    // The first copy left red pixels behind, so the sentinel has to be restored before checking
    // that nothing is written.
    std::fill(buffer.begin(), buffer.end(), SENTINEL);
    EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
    // The second attempt fails in the same way but must not report the undecodable frame again, as
    // the count below verifies.
    EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8 * 4 * 8, SENTINEL));
    // A frame that passed the checks but does not decode is reported once.
    ASSERT_EQ(undecodable.size(), c.verdict == FrameVerdict::accepted ? 1u : 0u);
    if (!undecodable.empty()) {
      EXPECT_EQ(undecodable[0].verdict, FrameVerdict::undecodable);
      EXPECT_EQ(undecodable[0].header.frameNumber, 2u);
    }

    // The next good frame is shown again.
    ASSERT_TRUE(offer(frames, message(3, 8, 8, jpeg)));
    EXPECT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
    EXPECT_TRUE(test_images::near(test_images::pixel(buffer, 8 * 4, 4, 4), RED));
  }
}

TEST(LatestFrameCopy, EachNewFrameIsDecodedOnce) {
  LatestFrame frames;
  const auto red = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  const auto blue = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, BLUE));
  std::vector<std::uint8_t> buffer(8 * 4 * 8, SENTINEL);
  ASSERT_TRUE(offer(frames, message(1, 8, 8, red)));
  // Five copies of one frame must cost one decode, with the later ones served from the stored
  // pixels.
  for (int tick = 0; tick < 5; ++tick) ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  EXPECT_EQ(frames.decodeCount(), 1u);
  ASSERT_TRUE(offer(frames, message(2, 8, 8, blue)));
  ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  EXPECT_EQ(frames.decodeCount(), 2u);
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, 8 * 4, 4, 4), BLUE));

  // After a clear the same number may come again with another picture.
  frames.clear();
  // Clearing also drops the decoded picture, so there is nothing to copy until another frame
  // arrives.
  EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  ASSERT_TRUE(offer(frames, message(2, 8, 8, red)));
  ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  // Pixels remembered by frame number alone would still be blue here, since the number 2 was used
  // before the clear.
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, 8 * 4, 4, 4), RED));
}

TEST(LatestFrameRefusal, RefusalTexts) {
  // One outcome is reused throughout, so the header fields set first remain in place while the
  // verdict changes.
  FrameOutcome outcome;
  outcome.header.frameNumber = 7;
  outcome.header.width = 0;
  outcome.header.height = 720;
  outcome.verdict = FrameVerdict::emptySize;
  EXPECT_EQ(describeRefusal(outcome),
            "Frame link: refused frame 7: size 0x720 is empty, showing the placeholder");
  // With less than a full header there is no number to name, so the text gives the message's
  // length and ignores the 7 still set above.
  outcome.verdict = FrameVerdict::tooShort;
  outcome.messageBytes = 19;
  EXPECT_EQ(describeRefusal(outcome),
            "Frame link: refused a message of 19 bytes: shorter than the 20-byte frame header");
  // The text names both numbers, the refused 7 and the last accepted 9.
  outcome.verdict = FrameVerdict::staleNumber;
  outcome.lastFrameNumber = 9;
  EXPECT_EQ(describeRefusal(outcome),
            "Frame link: refused frame 7: its number is not above the last accepted 9");
}

}  // namespace
