#include "camera_extension/latest_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "kestrovia/frame_link.h"
#include "test_images.h"

namespace {

using kestrovia::camera_extension::decodeJPEG;
using kestrovia::camera_extension::LatestFrame;
namespace fl = kestrovia::frame_link;

std::vector<std::uint8_t> message(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                                  const std::vector<std::uint8_t>& jpeg) {
  const std::string packed = fl::pack_packet({number, 1.5, width, height}, jpeg);
  return {packed.begin(), packed.end()};
}

bool offer(LatestFrame& frames, const std::vector<std::uint8_t>& bytes) {
  return frames.offer({bytes.data(), bytes.size()});
}

const cv::Scalar RED{20, 30, 220};
const cv::Scalar BLUE{210, 60, 10};
constexpr std::uint8_t SENTINEL = 0x5A;

TEST(LatestFrameAcceptance, KeepsOnlyNewerNonZeroFrameNumbers) {
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  struct Step {
    std::uint32_t number;
    bool accepted;
    std::uint32_t last_after;
  };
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
  frames.clear();
  EXPECT_EQ(frames.lastFrameNumber(), 0u);
  EXPECT_FALSE(frames.latestFrameHeader().has_value());
  EXPECT_TRUE(offer(frames, message(1, 8, 8, jpeg)));
}

TEST(LatestFrameAcceptance, ShortAndEmptyPayloadMessages) {
  LatestFrame frames;
  const auto header_only = message(7, 8, 8, {});
  ASSERT_EQ(header_only.size(), 20u);
  const std::vector<std::uint8_t> nineteen(header_only.begin(), header_only.end() - 1);
  EXPECT_FALSE(offer(frames, nineteen));
  EXPECT_EQ(frames.lastFrameNumber(), 0u);

  // A header with no JPEG is stored but cannot be shown.
  EXPECT_TRUE(offer(frames, header_only));
  EXPECT_EQ(frames.lastFrameNumber(), 7u);
  std::vector<std::uint8_t> buffer(8 * 4 * 8, SENTINEL);
  EXPECT_FALSE(frames.copyLatestFrame(buffer.data(), 8 * 4, 8));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(8 * 4 * 8, SENTINEL));
}

TEST(LatestFrameAcceptance, HeaderFieldsReadAsSigned) {
  LatestFrame frames;
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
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
    EXPECT_TRUE(test_images::near(at(c.red_w - 8, c.red_h - 8), RED));
    if (c.red_w < c.frame_w) {
      EXPECT_TRUE(test_images::near(at(c.red_w + 8, 4), BLUE));
    }
    if (c.red_h < c.frame_h) {
      EXPECT_TRUE(test_images::near(at(4, c.red_h + 8), BLUE));
    }
    EXPECT_TRUE(test_images::near(at(c.frame_w - 8, c.frame_h - 8), c.red_w == c.frame_w ? RED : BLUE));
    if (c.frame_w < c.dest_w) {
      EXPECT_EQ(at(c.frame_w, 0), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
      EXPECT_EQ(at(c.dest_w - 1, c.dest_h - 1), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
    }
  }
}

TEST(LatestFrameCopy, RowStrideWiderThanTheFrame) {
  LatestFrame frames;
  ASSERT_TRUE(offer(frames, message(1, 10, 4, test_images::jpeg(cv::Mat(4, 10, CV_8UC3, RED)))));
  const std::size_t stride = 64;  // 16 pixels of room, 10 used
  std::vector<std::uint8_t> buffer(stride * 6, SENTINEL);
  ASSERT_TRUE(frames.copyLatestFrame(buffer.data(), stride, 6));
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, stride, 9, 3), RED));
  EXPECT_EQ(test_images::pixel(buffer, stride, 10, 0), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
  EXPECT_EQ(test_images::pixel(buffer, stride, 0, 4), cv::Vec4b(SENTINEL, SENTINEL, SENTINEL, SENTINEL));
}

TEST(DecodeJPEG, RefusesWhatCannotBeDecoded) {
  const auto jpeg = test_images::jpeg(cv::Mat(8, 8, CV_8UC3, RED));
  const std::vector<std::uint8_t> garbage(64, 0x42);
  EXPECT_FALSE(decodeJPEG(garbage, 8, 8).has_value());
  EXPECT_FALSE(decodeJPEG({}, 8, 8).has_value());
  EXPECT_FALSE(decodeJPEG(jpeg, -1, 8).has_value());
  // A header announcing an enormous picture must not make the decoder allocate it.
  EXPECT_FALSE(decodeJPEG(jpeg, 2'000'000'000, 2'000'000'000).has_value());
  const auto empty = decodeJPEG(jpeg, 0, 8);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto pixels = decodeJPEG(jpeg, 8, 8);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->size(), 8u * 8u * 4u);
}

}  // namespace
