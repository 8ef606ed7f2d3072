/*
 * Builds USB descriptors as byte vectors that can be joined into the blob a device returns for its
 * configuration. Variable-length builders start with a 0 in the length position, append their
 * fields in wire order and let finish() fill the length in; fixed-length ones write it directly.
 * The caller composes from the inside out: units go into a control block, blocks and endpoints are
 * joined with concat(), and configuration() wraps the result. Ids, links and counts are taken as
 * given, so keeping them consistent across descriptors is up to the caller.
 */
#include "standin/iokit/usb_descriptors.h"

#include <stdexcept>

namespace standin::usb {

namespace {

// Low byte first. Bits above the sixteenth are dropped, which put24 and put32 rely on when they
// pass the whole value.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put24(Bytes& b, std::uint32_t v) {
  put16(b, v);
  b.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
}

// Low half first: 48000000 is 0x02DC6C00 and goes out as 00 6C DC 02.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v);
  put16(b, v >> 16);
}

// Writes bLength once the descriptor is complete.
Bytes finish(Bytes b) {
  // The length field is one byte, so 255 is the longest descriptor it can express. `b` must
  // already hold its placeholder at index 0, because the length overwrites that byte instead of
  // being inserted.
  if (b.size() > 255) throw std::length_error("descriptor longer than 255 bytes");
  b[0] = static_cast<std::uint8_t>(b.size());
  return b;
}

constexpr std::uint8_t CS_INTERFACE = 0x24;
constexpr std::uint8_t CS_ENDPOINT = 0x25;

// Shared by the video and audio control headers, which differ in the clock field. Two lengths are
// involved: finish() sees the header alone, so bLength excludes the units, while wTotalLength
// includes them.
Bytes class_block(std::uint8_t header_subtype, std::uint16_t bcd, std::initializer_list<std::uint8_t> interfaces,
                  const Bytes& units, bool video) {
  Bytes h{0, CS_INTERFACE, header_subtype};
  put16(h, bcd);
  // The fixed part is 12 bytes for video and 8 for audio, the difference being the four-byte clock
  // frequency, plus one byte per streaming interface. A video header with one interface is 13
  // bytes; with 39 bytes of units the total is 52. A field added below must be added here too.
  const std::size_t header_size = (video ? 12u : 8u) + interfaces.size();
  put16(h, static_cast<std::uint32_t>(header_size + units.size()));
  if (video) put32(h, 48000000);  // dwClockFrequency
  h.push_back(static_cast<std::uint8_t>(interfaces.size()));
  for (std::uint8_t nr : interfaces) h.push_back(nr);
  return concat({finish(h), units});
}

// Common body of the uncompressed and MJPEG frame descriptors, which differ here in subtype alone;
// with a single interval it is 30 bytes long.
Bytes frame(std::uint8_t subtype, std::uint8_t index, std::uint16_t width, std::uint16_t height,
            std::uint32_t interval) {
  Bytes b{0, CS_INTERFACE, subtype, index, 0x00};
  put16(b, width);
  put16(b, height);
  // Both formats are sized at 16 bits per pixel. For 640x480 at interval 333333 this gives 4915200
  // bits per frame, 30 frames per second, a bit rate of 147456000 and a buffer of 614400 bytes.
  const std::uint32_t bits_per_frame = std::uint32_t{width} * height * 16u;
  // The interval counts 100 ns units, so 10000000 of them make a second. Zero gives a rate of 0
  // instead of a division by zero.
  const std::uint32_t fps = interval ? 10000000u / interval : 0u;
  put32(b, bits_per_frame * fps);  // dwMinBitRate
  put32(b, bits_per_frame * fps);  // dwMaxBitRate
  put32(b, std::uint32_t{width} * height * 2u);  // dwMaxVideoFrameBufferSize
  put32(b, interval);  // dwDefaultFrameInterval
  b.push_back(1);      // bFrameIntervalType: one discrete interval
  put32(b, interval);
  return finish(b);
}

}  // namespace

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes configuration(std::uint8_t num_interfaces, const Bytes& body) {
  Bytes b{9, 0x02};
  // The 9 is this descriptor's own size. The field has 16 bits, so `body` may be at most 65526
  // bytes.
  put16(b, static_cast<std::uint32_t>(9 + body.size()));
  b.push_back(num_interfaces);
  b.push_back(1);     // bConfigurationValue
  b.push_back(0);     // iConfiguration
  b.push_back(0x80);  // bmAttributes: bus powered
  // The field counts in units of 2 mA.
  b.push_back(250);   // bMaxPower: 500 mA
  return concat({b, body});
}

Bytes interface_association(std::uint8_t first_interface, std::uint8_t interface_count, std::uint8_t function_class,
                            std::uint8_t function_subclass) {
  return {8, 0x0B, first_interface, interface_count, function_class, function_subclass, 0x00, 0x00};
}

Bytes interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t num_endpoints, std::uint8_t interface_class,
                std::uint8_t interface_subclass, std::uint8_t protocol) {
  return {9, 0x04, number, alternate, num_endpoints, interface_class, interface_subclass, protocol, 0x00};
}

Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t max_packet_size, std::uint8_t interval) {
  Bytes b{7, 0x05, address, attributes};
  put16(b, max_packet_size);
  b.push_back(interval);
  return b;
}

Bytes uvc_control_block(std::initializer_list<std::uint8_t> streaming_interfaces, const Bytes& units) {
  return class_block(0x01, 0x0110, streaming_interfaces, units, true);
}

Bytes uvc_camera_terminal(std::uint8_t terminal_id, std::uint32_t controls) {
  Bytes b{0, CS_INTERFACE, 0x02, terminal_id};
  put16(b, ITT_CAMERA);
  b.push_back(0);  // bAssocTerminal
  b.push_back(0);  // iTerminal
  put16(b, 0);     // wObjectiveFocalLengthMin
  put16(b, 0);     // wObjectiveFocalLengthMax
  put16(b, 0);     // wOcularFocalLength
  // Must equal the number of bytes written for `controls`: three here, two in the processing unit.
  b.push_back(3);  // bControlSize
  put24(b, controls);
  return finish(b);
}

Bytes uvc_input_terminal(std::uint8_t terminal_id, std::uint16_t terminal_type) {
  Bytes b{0, CS_INTERFACE, 0x02, terminal_id};
  put16(b, terminal_type);
  b.push_back(0);  // bAssocTerminal
  b.push_back(0);  // iTerminal
  return finish(b);
}

Bytes uvc_processing_unit(std::uint8_t unit_id, std::uint8_t source_id, std::uint16_t controls) {
  Bytes b{0, CS_INTERFACE, 0x05, unit_id, source_id};
  put16(b, 0x4000);  // wMaxMultiplier
  b.push_back(2);    // bControlSize
  put16(b, controls);
  b.push_back(0);  // iProcessing
  b.push_back(0);  // bmVideoStandards
  return finish(b);
}

Bytes uvc_output_terminal(std::uint8_t terminal_id, std::uint8_t source_id) {
  Bytes b{0, CS_INTERFACE, 0x03, terminal_id};
  put16(b, TT_STREAMING);
  b.push_back(0);  // bAssocTerminal
  b.push_back(source_id);
  b.push_back(0);  // iTerminal
  return finish(b);
}

Bytes uvc_interrupt_endpoint_cs(std::uint16_t max_transfer_size) {
  Bytes b{5, CS_ENDPOINT, 0x03};
  put16(b, max_transfer_size);
  return b;
}

// `total_length` is written as given, unlike in class_block, so the caller has to add up this
// header and the format and frame descriptors after it. The header takes 13 bytes plus one per
// format: 15 for two formats.
Bytes uvc_streaming_input_header(std::uint8_t num_formats, std::uint16_t total_length, std::uint8_t endpoint_address,
                                 std::uint8_t terminal_link) {
  Bytes b{0, CS_INTERFACE, 0x01, num_formats};
  put16(b, total_length);
  b.push_back(endpoint_address);
  b.push_back(0);  // bmInfo
  b.push_back(terminal_link);
  b.push_back(0);  // bStillCaptureMethod
  b.push_back(0);  // bTriggerSupport
  b.push_back(0);  // bTriggerUsage
  b.push_back(1);  // bControlSize
  // One control byte per format, matching the bControlSize of 1 above; zero announces no
  // per-format controls.
  for (std::uint8_t i = 0; i < num_formats; ++i) b.push_back(0);
  return finish(b);
}

Bytes uvc_format_uncompressed_yuy2(std::uint8_t format_index, std::uint8_t num_frames) {
  Bytes b{0, CS_INTERFACE, 0x04, format_index, num_frames};
  // guidFormat of YUY2: 32595559-0000-0010-8000-00AA00389B71
  const Bytes guid{0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00,
                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The first three GUID groups are stored little-endian and the last two in written order, so
  // 32595559 begins with 59.
  b.insert(b.end(), guid.begin(), guid.end());
  b.push_back(16);  // bBitsPerPixel
  b.push_back(1);   // bDefaultFrameIndex
  b.push_back(0);   // bAspectRatioX
  b.push_back(0);   // bAspectRatioY
  b.push_back(0);   // bmInterlaceFlags
  b.push_back(0);   // bCopyProtect
  return finish(b);
}

Bytes uvc_frame_uncompressed(std::uint8_t frame_index, std::uint16_t width, std::uint16_t height,
                             std::uint32_t interval_100ns) {
  return frame(0x05, frame_index, width, height, interval_100ns);
}

Bytes uvc_format_mjpeg(std::uint8_t format_index, std::uint8_t num_frames) {
  return finish({0, CS_INTERFACE, 0x06, format_index, num_frames, 0x01, 1, 0, 0, 0, 0});
}

Bytes uvc_frame_mjpeg(std::uint8_t frame_index, std::uint16_t width, std::uint16_t height,
                      std::uint32_t interval_100ns) {
  return frame(0x07, frame_index, width, height, interval_100ns);
}

Bytes uvc_color_matching() { return {6, CS_INTERFACE, 0x0D, 1, 1, 4}; }

// Same layout as the video block without the clock field, and with release 1.00 in place of 1.10.
Bytes uac_control_block(std::initializer_list<std::uint8_t> streaming_interfaces, const Bytes& units) {
  return class_block(0x01, 0x0100, streaming_interfaces, units, false);
}

Bytes uac_input_terminal(std::uint8_t terminal_id, std::uint16_t terminal_type) {
  Bytes b{0, CS_INTERFACE, 0x02, terminal_id};
  put16(b, terminal_type);
  b.push_back(0);  // bAssocTerminal
  b.push_back(1);  // bNrChannels
  put16(b, 0);     // wChannelConfig
  b.push_back(0);  // iChannelNames
  b.push_back(0);  // iTerminal
  return finish(b);
}

// The value 0x03 offers mute and volume on the master channel; channel 1 offers none.
Bytes uac_feature_unit(std::uint8_t unit_id, std::uint8_t source_id) {
  // One channel: master and channel 1 controls, one byte each.
  return finish({0, CS_INTERFACE, 0x06, unit_id, source_id, 1, 0x03, 0x00, 0});
}

// A selector with a single input pin, fed by `source_id`.
Bytes uac_selector_unit(std::uint8_t unit_id, std::uint8_t source_id) {
  return finish({0, CS_INTERFACE, 0x05, unit_id, 1, source_id, 0});
}

Bytes uac_output_terminal(std::uint8_t terminal_id, std::uint8_t source_id) {
  Bytes b{0, CS_INTERFACE, 0x03, terminal_id};
  put16(b, TT_STREAMING);
  b.push_back(0);  // bAssocTerminal
  b.push_back(source_id);
  b.push_back(0);  // iTerminal
  return finish(b);
}

Bytes uac_streaming_general(std::uint8_t terminal_link) {
  Bytes b{7, CS_INTERFACE, 0x01, terminal_link, 1};
  put16(b, 0x0001);  // wFormatTag: PCM
  return b;
}

// Mono, two bytes per sample with 16 bits used, and one discrete rate. The rate takes three bytes:
// 48000 is 0x00BB80, written as 80 BB 00.
Bytes uac_format_type_i(std::uint32_t sample_rate) {
  Bytes b{0, CS_INTERFACE, 0x02, 0x01, 1, 2, 16, 1};
  put24(b, sample_rate);
  return finish(b);
}

// Audio class 1.0 endpoints carry two more bytes than the standard seven, so endpoint() cannot
// build this one.
Bytes uac_iso_endpoint(std::uint8_t address, std::uint16_t max_packet_size) {
  Bytes b{9, 0x05, address, 0x05};
  put16(b, max_packet_size);
  b.push_back(1);  // bInterval
  b.push_back(0);  // bRefresh
  b.push_back(0);  // bSynchAddress
  return b;
}

// The second 0x01 announces the sampling frequency control on this endpoint.
Bytes uac_iso_endpoint_cs() { return {7, CS_ENDPOINT, 0x01, 0x01, 0, 0, 0}; }

}  // namespace standin::usb
