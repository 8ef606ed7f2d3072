// A fake USB webcam for tests: serves a configuration descriptor, answers the class-specific
// requests of a VideoControl interface from a control table, can stall or reply short, and
// logs every request it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "standin/iokit/iousbhost.h"
#include "standin/iokit/usb_descriptors.h"

namespace standin::iokit {

// One control of one entity.
struct FakeUVCControl {
  int width = 2;  // bytes of the value
  bool is_signed = false;
  long long cur = 0;
  long long min = 0;
  long long max = 0xFFFF;
  long long res = 1;
  long long def = 0;
  // When set, SET_CUR of a value outside it stalls.
  std::optional<std::set<long long>> accepted;
  // A SET_CUR of a key stores the mapped value instead (firmware that picks another mode).
  std::map<long long, long long> stored_as;
  // Request codes (GET_CUR, SET_CUR, ...) that stall.
  std::set<std::uint8_t> stalls;
  // When set, GET replies carry only this many bytes.
  std::optional<std::size_t> reply_bytes;

  // A control of `width` bytes at `cur` within [min, max], its default `cur`.
  static FakeUVCControl with(int width, long long cur, long long min, long long max, bool is_signed = false);
};

struct LoggedRequest {
  IOUSBDeviceRequest setup;
  usb::Bytes sent;      // payload of a host-to-device request
  usb::Bytes received;  // bytes the device returned
  bool ok = false;
};

class FakeUVCDevice {
 public:
  FakeUVCDevice(usb::Bytes configuration, std::uint8_t vc_interface);

  void add_control(std::uint8_t entity_id, std::uint8_t selector, FakeUVCControl control);
  // Throws std::out_of_range for a control that was not added.
  FakeUVCControl& control(std::uint8_t entity_id, std::uint8_t selector);

  const std::vector<LoggedRequest>& requests() const { return requests_; }
  void clear_requests() { requests_.clear(); }

  // Descriptor requests stall.
  bool stall_descriptors = false;
  // Descriptor replies carry at most this many bytes.
  std::optional<std::size_t> descriptor_reply_bytes;
  // Every request fails as for an unplugged device.
  bool disconnected = false;
  // The platform call raises instead of answering.
  bool raises = false;

  // The device side of one control transfer.
  bool handle(const IOUSBDeviceRequest& request, NSMutableData* data, std::size_t* bytes_transferred,
              std::optional<NSError>* error);

 private:
  bool answer(const IOUSBDeviceRequest& request, NSMutableData* data, LoggedRequest& log, kern_return_t& failure);

  usb::Bytes configuration_;
  std::uint8_t vc_interface_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, FakeUVCControl> controls_;
  std::vector<LoggedRequest> requests_;
};

// Configuration descriptors of test webcams, as a real device would report them.
// Plain webcam: VideoControl interface 0 (camera terminal 1, processing unit 2, output
// terminal 3), VideoStreaming interface 1 with an uncompressed and an MJPEG format.
usb::Bytes plain_webcam_configuration();
// The same video function followed by a microphone: AudioControl interface 2 (input
// terminal 4 of type microphone 0x0201, feature unit 5, selector unit 6, output terminal 7)
// and AudioStreaming interface 3.
usb::Bytes webcam_with_microphone_configuration();

// Entity ids and interface of the test webcams above.
constexpr std::uint8_t kWebcamVCInterface = 0;
constexpr std::uint8_t kWebcamCameraTerminal = 1;
constexpr std::uint8_t kWebcamProcessingUnit = 2;

// A webcam serving `configuration`, with the exposure, gain, brightness and white-balance
// controls of a common USB camera on the entities above: auto-exposure mode 8 (aperture
// priority; modes 1 and 8 accepted), exposure 156 (3 to 2047), gain 64 (0 to 255),
// brightness 0 (-64 to 64, signed), white balance 4600 K (2800 to 6500) with auto on.
FakeUVCDevice typical_webcam(usb::Bytes configuration = plain_webcam_configuration());

}  // namespace standin::iokit
