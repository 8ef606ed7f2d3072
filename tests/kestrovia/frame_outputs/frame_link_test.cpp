/*
 * Pins the byte layout of the frame link from both ends: the greeting text, the header and the
 * packet that joins a header to a JPEG. The greeting is parsed as JSON and then rebuilt character
 * by character, the header is compared with hand-written bytes, and packing is undone by the
 * matching unpack or parse call. A peer that decodes these bytes by offset depends on each of
 * them.
 */
#include "kestrovia/frame_link.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fl = kestrovia::frame_link;

TEST(FrameLinkNotice, IsTheCompactJsonGreetingWithItsMembersInOrder) {
  EXPECT_EQ(fl::ConnectedNotice.size(), 79u);
  const auto notice = nlohmann::ordered_json::parse(fl::ConnectedNotice);
  const nlohmann::ordered_json expected = {
      {"type", "connected"}, {"server", "Kestrovia WebSocket Server"}, {"version", "1.0"}};
  // ordered_json keeps its members in a sequence, so this comparison fails on a changed order as
  // well as on a changed value.
  EXPECT_EQ(notice, expected);
  // Members as "name": value, separated by ", ", no line break.
  std::string written = "{";
  for (const auto& [name, value] : expected.items()) {
    // A length above 1 means that something follows the opening brace, so the first member gets no
    // separator.
    if (written.size() > 1) written += ", ";
    written += "\"" + name + "\": " + value.dump();
  }
  EXPECT_EQ(fl::ConnectedNotice, written + "}");
}

TEST(FrameLinkHeader, PacksLittleEndianWithTheDoubleUnalignedAtOffsetFour) {
  const fl::FrameHeader header{0x01020304u, 1.5, 1280, 720};
  std::uint8_t bytes[fl::FRAME_HEADER_SIZE];
  fl::pack_header(header, bytes);
  // As a double, 1.5 is 0x3FF8000000000000, so its two non-zero bytes come last; 1280 is 0x0500
  // and 720 is 0x02D0. The 4 + 8 + 4 + 4 bytes leave no room for padding before the double.
  const std::vector<std::uint8_t> expected = {
      0x04, 0x03, 0x02, 0x01,                          // frame_number
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // 1.5
      0x00, 0x05, 0x00, 0x00,                          // 1280
      0xD0, 0x02, 0x00, 0x00};                         // 720
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof bytes), expected);
}

TEST(FrameLinkHeader, RoundTripsEveryFieldRange) {
  const fl::FrameHeader cases[] = {
      {1, 1734567890.123456, 1, 1},
      {std::numeric_limits<std::uint32_t>::max(), -0.0, 0, 0},
      {42, 1e-300, std::numeric_limits<std::uint32_t>::max(), 3},
      {7, std::numeric_limits<double>::infinity(), 65536, 65537},
  };
  for (const auto& header : cases) {
    std::uint8_t bytes[fl::FRAME_HEADER_SIZE];
    fl::pack_header(header, bytes);
    const auto back = fl::unpack_header(bytes);
    EXPECT_EQ(back, header);
    // -0.0 equals 0.0, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(back.timestamp), std::signbit(header.timestamp));
  }
}

TEST(FrameLinkPacket, CarriesTheJpegToTheEndAndRejectsMessagesWithoutOne) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  const fl::FrameHeader header{9, 2.25, 2, 2};
  const std::string message = fl::pack_packet(header, jpeg);
  ASSERT_EQ(message.size(), fl::FRAME_HEADER_SIZE + jpeg.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto packet = fl::parse_packet({bytes, message.size()});
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header, header);
  EXPECT_EQ(std::vector<std::uint8_t>(packet->jpeg.begin(), packet->jpeg.end()), jpeg);

  // Covers nothing at all, one byte less than the 20-byte header, and a whole header with no JPEG
  // byte after it.
  for (std::size_t size : {std::size_t{0}, std::size_t{19}, fl::FRAME_HEADER_SIZE}) {
    EXPECT_FALSE(fl::parse_packet({bytes, size}).has_value()) << size;
  }
}
