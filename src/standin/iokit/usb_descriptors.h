// Descriptor bytes laid out as the USB 2.0 standard descriptors, the USB Video Class 1.1
// VideoControl and VideoStreaming descriptors and the USB Audio Class 1.0 descriptors
// define them, for fake devices. Multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace standin::usb {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts);

// Standard descriptors.
// The 9-byte configuration descriptor followed by `body`; wTotalLength covers both.
Bytes configuration(std::uint8_t num_interfaces, const Bytes& body);
Bytes interface_association(std::uint8_t first_interface, std::uint8_t interface_count, std::uint8_t function_class,
                            std::uint8_t function_subclass);
Bytes interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t num_endpoints, std::uint8_t interface_class,
                std::uint8_t interface_subclass, std::uint8_t protocol = 0);
Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t max_packet_size, std::uint8_t interval);

constexpr std::uint8_t CLASS_AUDIO = 0x01;
constexpr std::uint8_t CLASS_VIDEO = 0x0E;
constexpr std::uint8_t SUBCLASS_CONTROL = 0x01;    // VideoControl / AudioControl
constexpr std::uint8_t SUBCLASS_STREAMING = 0x02;  // VideoStreaming / AudioStreaming
constexpr std::uint16_t ITT_CAMERA = 0x0201;
constexpr std::uint16_t TT_STREAMING = 0x0101;
constexpr std::uint16_t AUDIO_TT_MICROPHONE = 0x0201;

// VideoControl class-specific descriptors. The header's wTotalLength covers the header and
// the units and terminals given in `units`; the result is the header followed by them.
Bytes uvc_control_block(std::initializer_list<std::uint8_t> streaming_interfaces, const Bytes& units);
Bytes uvc_camera_terminal(std::uint8_t terminal_id, std::uint32_t controls = 0x00000A);
Bytes uvc_input_terminal(std::uint8_t terminal_id, std::uint16_t terminal_type);
Bytes uvc_processing_unit(std::uint8_t unit_id, std::uint8_t source_id, std::uint16_t controls = 0x175B);
Bytes uvc_output_terminal(std::uint8_t terminal_id, std::uint8_t source_id);
Bytes uvc_interrupt_endpoint_cs(std::uint16_t max_transfer_size);

// VideoStreaming class-specific descriptors.
Bytes uvc_streaming_input_header(std::uint8_t num_formats, std::uint16_t total_length, std::uint8_t endpoint_address,
                                 std::uint8_t terminal_link);
Bytes uvc_format_uncompressed_yuy2(std::uint8_t format_index, std::uint8_t num_frames);
Bytes uvc_frame_uncompressed(std::uint8_t frame_index, std::uint16_t width, std::uint16_t height,
                             std::uint32_t interval_100ns);
Bytes uvc_format_mjpeg(std::uint8_t format_index, std::uint8_t num_frames);
Bytes uvc_frame_mjpeg(std::uint8_t frame_index, std::uint16_t width, std::uint16_t height,
                      std::uint32_t interval_100ns);
Bytes uvc_color_matching();

// AudioControl and AudioStreaming class-specific descriptors. These reuse the subtype
// values 0x02 (input terminal, format type) and 0x05 (selector unit) of the video class.
Bytes uac_control_block(std::initializer_list<std::uint8_t> streaming_interfaces, const Bytes& units);
Bytes uac_input_terminal(std::uint8_t terminal_id, std::uint16_t terminal_type);
Bytes uac_feature_unit(std::uint8_t unit_id, std::uint8_t source_id);
Bytes uac_selector_unit(std::uint8_t unit_id, std::uint8_t source_id);
Bytes uac_output_terminal(std::uint8_t terminal_id, std::uint8_t source_id);
Bytes uac_streaming_general(std::uint8_t terminal_link);
Bytes uac_format_type_i(std::uint32_t sample_rate);
Bytes uac_iso_endpoint(std::uint8_t address, std::uint16_t max_packet_size);
Bytes uac_iso_endpoint_cs();

}  // namespace standin::usb
