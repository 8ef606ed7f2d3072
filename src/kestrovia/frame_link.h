// Wire format of the frame link: one text greeting, then one binary message per frame made of
// a 20-byte little-endian header and a JPEG image that runs to the end of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovia::frame_link {

// The text message a server sends once, first, on every new connection (79 bytes).
inline constexpr std::string_view ConnectedNotice =
    R"({"type": "connected", "server": "Kestrovia WebSocket Server", "version": "1.0"})";

inline constexpr std::size_t FRAME_HEADER_SIZE = 20;

// Layout "<IdII": u32 frame_number at 0, f64 timestamp at 4 (unaligned), u32 width at 12,
// u32 height at 16; no padding.
struct FrameHeader {
  std::uint32_t frame_number = 0;
  double timestamp = 0.0;  // sender's wall clock, seconds since the Unix epoch
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const FrameHeader&) const = default;
};

// A received frame message: its header and a view of the JPEG bytes inside the message.
struct FramePacket {
  FrameHeader header;
  std::span<const std::uint8_t> jpeg;
};

void pack_header(const FrameHeader& header, std::span<std::uint8_t, FRAME_HEADER_SIZE> out);
FrameHeader unpack_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> bytes);

// The whole binary message: header followed by the JPEG bytes.
std::string pack_packet(const FrameHeader& header, std::span<const std::uint8_t> jpeg);

// None when the message is too short to hold a header and at least one JPEG byte.
std::optional<FramePacket> parse_packet(std::span<const std::uint8_t> message);

}  // namespace kestrovia::frame_link
