/*
 * Converts frame messages between their fields and their bytes. pack_packet() writes the header
 * through pack_header() and appends the image; parse_packet() checks the length first and then
 * reads the header back through unpack_header(). The integer helpers shift byte by byte, so the
 * result depends neither on the processor's byte order nor on alignment.
 */
#include "kestrovia/frame_link.h"

#include <bit>
#include <cstring>

namespace kestrovia::frame_link {
namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
  // Lowest byte first: a width of 640 (0x280) becomes 80 02 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

void pack_header(const FrameHeader& header, std::span<std::uint8_t, FRAME_HEADER_SIZE> out) {
  put_u32(out.data(), header.frame_number);
  // The double travels as its raw 64 bits, so the value comes back exactly.
  put_u64(out.data() + 4, std::bit_cast<std::uint64_t>(header.timestamp));
  put_u32(out.data() + 12, header.width);
  put_u32(out.data() + 16, header.height);
}

FrameHeader unpack_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> bytes) {
  FrameHeader header;
  header.frame_number = get_u32(bytes.data());
  header.timestamp = std::bit_cast<double>(get_u64(bytes.data() + 4));
  header.width = get_u32(bytes.data() + 12);
  header.height = get_u32(bytes.data() + 16);
  return header;
}

std::string pack_packet(const FrameHeader& header, std::span<const std::uint8_t> jpeg) {
  std::string message(FRAME_HEADER_SIZE + jpeg.size(), '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(message.data());
  pack_header(header, std::span<std::uint8_t, FRAME_HEADER_SIZE>(bytes, FRAME_HEADER_SIZE));
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!jpeg.empty()) std::memcpy(bytes + FRAME_HEADER_SIZE, jpeg.data(), jpeg.size());
  return message;
}

std::optional<FramePacket> parse_packet(std::span<const std::uint8_t> message) {
  // 20 bytes are refused, 21 give a one-byte image.
  if (message.size() <= FRAME_HEADER_SIZE) return std::nullopt;
  FramePacket packet;
  packet.header = unpack_header(message.first<FRAME_HEADER_SIZE>());
  // A view, not a copy: the message must outlive the packet.
  packet.jpeg = message.subspan(FRAME_HEADER_SIZE);
  return packet;
}

}  // namespace kestrovia::frame_link
