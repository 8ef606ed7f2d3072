/*
 * Plays the device end of USB control transfers and builds the configuration descriptors it
 * serves. A request enters through handle, which deals with a raising, unplugged or badly buffered
 * call, lets answer do the rest, then fills in the byte count and error and logs the outcome.
 * Controls live in a table keyed by entity and selector; a successful SET_CUR changes the current
 * value that later GET_CUR requests read. The functions at the end assemble ready-made webcams
 * from these parts.
 */
#include "standin/iokit/fake_uvc_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace standin::iokit {

namespace {

// The top bit gives the direction: 0xA1 and 0x21 differ only in it, the first reading from an
// entity and the second writing to it.
constexpr std::uint8_t kStdGet = 0x80;
constexpr std::uint8_t kClassGet = 0xA1;
constexpr std::uint8_t kClassSet = 0x21;
constexpr std::uint8_t kGetDescriptor = 6;

// Least significant byte first: 4600 in 2 bytes is 0x11F8 and gives F8 11. Negative values come
// out in two's complement, so -64 gives C0 FF.
usb::Bytes encode(long long value, int width) {
  usb::Bytes b(static_cast<std::size_t>(width));
  const auto u = static_cast<unsigned long long>(value);
  for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
  return b;
}

long long decode(const std::uint8_t* bytes, int width, bool is_signed) {
  unsigned long long u = 0;
  for (int i = 0; i < width; ++i) u |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
  // Copies the sign bit into the higher bytes: C0 FF reads as 0xFFC0, has bit 15 set and becomes
  // -64, where an unsigned control would get 65472. At width 8 there is nothing to extend, and
  // shifting by 64 would be undefined.
  if (is_signed && width < 8 && (u >> (8 * width - 1)) & 1u) u |= ~0ULL << (8 * width);
  return static_cast<long long>(u);
}

// Uses two interface numbers, the given one for control and the next for streaming, so whatever
// follows must start at first_interface + 2.
usb::Bytes video_function(std::uint8_t first_interface) {
  using namespace usb;
  const Bytes units = concat({uvc_camera_terminal(kWebcamCameraTerminal),
                              uvc_processing_unit(kWebcamProcessingUnit, kWebcamCameraTerminal),
                              uvc_output_terminal(3, kWebcamProcessingUnit)});
  // The second argument of each format matches the number of frame descriptors after it, 2 and
  // then 1; keep them in step when adding a frame.
  const Bytes streaming = concat({uvc_format_uncompressed_yuy2(1, 2), uvc_frame_uncompressed(1, 640, 480, 333333),
                                  uvc_frame_uncompressed(2, 1280, 720, 1000000), uvc_color_matching(),
                                  uvc_format_mjpeg(2, 1), uvc_frame_mjpeg(1, 1280, 720, 333333),
                                  uvc_color_matching()});
  // The total passed to the header includes the header's own size, so it is built once with 0 just
  // to measure it. This relies on the size not depending on the total.
  const std::size_t header_size = uvc_streaming_input_header(2, 0, 0x81, 3).size();
  const Bytes vs_header =
      uvc_streaming_input_header(2, static_cast<std::uint16_t>(header_size + streaming.size()), 0x81, 3);
  return concat({interface_association(first_interface, 2, CLASS_VIDEO, 0x03),
                 interface(first_interface, 0, 1, CLASS_VIDEO, SUBCLASS_CONTROL),
                 uvc_control_block({static_cast<std::uint8_t>(first_interface + 1)}, units),
                 endpoint(0x83, 0x03, 16, 8), uvc_interrupt_endpoint_cs(16),
                 interface(static_cast<std::uint8_t>(first_interface + 1), 0, 0, CLASS_VIDEO, SUBCLASS_STREAMING),
                 vs_header, streaming,
                 interface(static_cast<std::uint8_t>(first_interface + 1), 1, 1, CLASS_VIDEO, SUBCLASS_STREAMING),
                 endpoint(0x81, 0x05, 0x13FC, 1)});
}

usb::Bytes audio_function(std::uint8_t first_interface) {
  using namespace usb;
  // Entity ids carry on after the video function's 1 to 3, and each entity names the one before it
  // as its source: 4, 5, 6, 7.
  const Bytes units = concat({uac_input_terminal(4, AUDIO_TT_MICROPHONE), uac_feature_unit(5, 4),
                              uac_selector_unit(6, 5), uac_output_terminal(7, 6)});
  const auto streaming = static_cast<std::uint8_t>(first_interface + 1);
  return concat({interface_association(first_interface, 2, CLASS_AUDIO, SUBCLASS_STREAMING),
                 interface(first_interface, 0, 0, CLASS_AUDIO, SUBCLASS_CONTROL),
                 uac_control_block({streaming}, units),
                 interface(streaming, 0, 0, CLASS_AUDIO, SUBCLASS_STREAMING),
                 interface(streaming, 1, 1, CLASS_AUDIO, SUBCLASS_STREAMING), uac_streaming_general(7),
                 uac_format_type_i(48000), uac_iso_endpoint(0x84, 96), uac_iso_endpoint_cs()});
}

}  // namespace

// The default is fixed to the starting value, so later writes to the current value do not move it.
// The step stays 1 unless the caller changes it.
FakeUVCControl FakeUVCControl::with(int width, long long cur, long long min, long long max, bool is_signed) {
  FakeUVCControl c;
  c.width = width;
  c.is_signed = is_signed;
  c.cur = cur;
  c.min = min;
  c.max = max;
  c.def = cur;
  return c;
}

FakeUVCDevice::FakeUVCDevice(usb::Bytes configuration, std::uint8_t vc_interface)
    : configuration_(std::move(configuration)), vc_interface_(vc_interface) {}

// Adding the same entity and selector again replaces the earlier control.
void FakeUVCDevice::add_control(std::uint8_t entity_id, std::uint8_t selector, FakeUVCControl control) {
  controls_[{entity_id, selector}] = std::move(control);
}

// The reference leads into the live table, so a test can change limits or stalls between requests.
FakeUVCControl& FakeUVCDevice::control(std::uint8_t entity_id, std::uint8_t selector) {
  return controls_.at({entity_id, selector});
}

bool FakeUVCDevice::handle(const IOUSBDeviceRequest& request, NSMutableData* data, std::size_t* bytes_transferred,
                           std::optional<NSError>* error) {
  // Thrown before the log entry exists, so a raising call leaves no trace in requests().
  if (raises) throw std::runtime_error("IOUSBHostDevice: device object is invalid");
  LoggedRequest log{request, {}, {}, false};
  kern_return_t failure = kIOUSBPipeStalled;
  if (disconnected) {
    failure = kIOReturnNoDevice;
  } else if (data == nullptr || data->length() < request.wLength) {
    failure = kIOReturnError;
  } else {
    log.ok = answer(request, data, log, failure);
  }
  // At most one of the two payloads is filled, so the larger is the one transferred. A refused
  // write reports 0 although its payload is in the log.
  if (bytes_transferred) *bytes_transferred = log.ok ? std::max(log.sent.size(), log.received.size()) : 0;
  if (!log.ok && error) {
    *error = NSError{failure, failure == kIOUSBPipeStalled   ? "pipe stalled"
                              : failure == kIOReturnNoDevice ? "no such device"
                                                             : "general error"};
  }
  // Has to come after the byte count and error, since the move empties the local entry; the result
  // is then read from the stored one.
  requests_.push_back(std::move(log));
  return requests_.back().ok;
}

bool FakeUVCDevice::answer(const IOUSBDeviceRequest& request, NSMutableData* data, LoggedRequest& log,
                           kern_return_t& failure) {
  // Every refusal below simply returns false and so shows up as a stalled pipe.
  failure = kIOUSBPipeStalled;
  if (request.bmRequestType == kStdGet && request.bRequest == kGetDescriptor) {
    // The high byte of wValue is the descriptor type, 2 for configuration, and the low byte its
    // index; other descriptors stall.
    const bool configuration0 = request.wValue == 0x0200 && request.wIndex == 0;
    if (!configuration0 || stall_descriptors) return false;
    // A request for 9 bytes gets the first 9, so a host can read the header for the total length
    // and then ask again for everything.
    std::size_t n = std::min<std::size_t>(request.wLength, configuration_.size());
    if (descriptor_reply_bytes) n = std::min(n, *descriptor_reply_bytes);
    if (n > 0) std::memcpy(data->mutableBytes(), configuration_.data(), n);
    log.received.assign(configuration_.begin(), configuration_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }

  const bool get = request.bmRequestType == kClassGet;
  const bool set = request.bmRequestType == kClassSet;
  if (!get && !set) return false;
  // Low byte of wIndex is the interface, high byte the entity; the selector is the high byte of
  // wValue. Exposure on camera terminal 1 is wIndex 0x0100 and wValue 0x0400.
  if ((request.wIndex & 0xFF) != vc_interface_ || (request.wValue & 0xFF) != 0) return false;
  const auto found = controls_.find({static_cast<std::uint8_t>(request.wIndex >> 8),
                                     static_cast<std::uint8_t>(request.wValue >> 8)});
  if (found == controls_.end()) return false;
  FakeUVCControl& c = found->second;
  if (c.stalls.count(request.bRequest)) return false;

  if (set) {
    if (request.bRequest != 0x01 || request.wLength != c.width) return false;
    // Logged before the value is judged, so a test can see what a refused write tried to set.
    log.sent.assign(data->bytes(), data->bytes() + c.width);
    const long long value = decode(data->bytes(), c.width, c.is_signed);
    // A refused value leaves the current one as it was: 3000 for an exposure limited to 2047
    // stalls.
    if (value < c.min || value > c.max) return false;
    if (c.accepted && !c.accepted->count(value)) return false;
    // The write succeeds even when another value is stored, so the caller finds out only by
    // reading back. The mapped value is not checked against the range.
    const auto mapped = c.stored_as.find(value);
    c.cur = mapped == c.stored_as.end() ? value : mapped->second;
    return true;
  }

  long long value = 0;
  int width = c.width;
  switch (request.bRequest) {
    case 0x81: value = c.cur; break;
    case 0x82: value = c.min; break;
    case 0x83: value = c.max; break;
    case 0x84: value = c.res; break;
    case 0x87: value = c.def; break;
    // One byte whatever the control's width, hence the separate width variable.
    case 0x86: value = 0x03; width = 1; break;  // GET_INFO: supports GET and SET
    default: return false;
  }
  // The length must match exactly; asking for 4 bytes of a 2-byte control stalls.
  if (request.wLength != width) return false;
  usb::Bytes reply = encode(value, width);
  // A shortened reply still counts as success, and the rest of the caller's buffer keeps its old
  // content. Only the byte count tells.
  if (c.reply_bytes) reply.resize(std::min(reply.size(), *c.reply_bytes));
  if (!reply.empty()) std::memcpy(data->mutableBytes(), reply.data(), reply.size());
  log.received = std::move(reply);
  return true;
}

usb::Bytes plain_webcam_configuration() { return usb::configuration(2, video_function(0)); }

usb::Bytes webcam_with_microphone_configuration() {
  // The audio function starts at interface 2 because the video function takes 0 and 1; together
  // they make the 4 passed as the count.
  return usb::configuration(4, usb::concat({video_function(0), audio_function(2)}));
}

FakeUVCDevice typical_webcam(usb::Bytes configuration) {
  // The control interface is fixed, so a configuration that puts VideoControl elsewhere would not
  // agree with the requests answered here.
  FakeUVCDevice device(std::move(configuration), kWebcamVCInterface);
  const std::uint8_t ct = kWebcamCameraTerminal;
  const std::uint8_t pu = kWebcamProcessingUnit;
  FakeUVCControl ae_mode = FakeUVCControl::with(1, 8, 0, 255);
  // Mode 4 lies within 0 to 255 but stalls, as it is not in this set.
  ae_mode.accepted = std::set<long long>{1, 8};
  device.add_control(ct, 0x02, ae_mode);
  device.add_control(ct, 0x04, FakeUVCControl::with(4, 156, 3, 2047));
  // Must be signed: read as unsigned, -64 would become 65472 and fail the range check.
  device.add_control(pu, 0x02, FakeUVCControl::with(2, 0, -64, 64, true));
  device.add_control(pu, 0x04, FakeUVCControl::with(2, 64, 0, 255));
  FakeUVCControl wb = FakeUVCControl::with(2, 4600, 2800, 6500);
  // Only reported to the host, not enforced: writing 4605 is stored as it is.
  wb.res = 10;
  device.add_control(pu, 0x0A, wb);
  // Not linked to the temperature above: writes to 0x0A are accepted even while this is 1.
  device.add_control(pu, 0x0B, FakeUVCControl::with(1, 1, 0, 1));
  return device;
}

}  // namespace standin::iokit
