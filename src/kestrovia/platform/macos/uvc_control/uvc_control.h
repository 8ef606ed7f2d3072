// Direct USB Video Class control of an external USB webcam: finding its USB device from the
// AVFoundation uniqueID, locating its VideoControl entities in the configuration descriptor,
// and reading and writing controls with class-specific requests. Diagnostic lines go to
// standard output only while _debug_enabled is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/iokit/core_foundation.h"
#include "standin/iokit/iokit.h"
#include "standin/iokit/iousbhost.h"
#include "standin/iokit/ns_mutable_data.h"

namespace kestrovia::platform::macos::uvc_control {

extern std::atomic<bool> _debug_enabled;

// The platform frameworks as bound when the module loads; a null member was not available.
// IOKit and CoreFoundation are bound together: either both or neither.
struct Bindings {
  standin::iokit::IOUSBHostDeviceClass* IOUSBHostDevice = nullptr;
  standin::iokit::IOKitLibrary* _iokit = nullptr;
  standin::iokit::CoreFoundationLibrary* _cf = nullptr;
};

// How each framework is obtained; a loader may give null or throw.
struct FrameworkLoaders {
  std::function<standin::iokit::IOUSBHostDeviceClass*()> iousbhost;
  std::function<standin::iokit::IOKitLibrary*()> iokit;
  std::function<standin::iokit::CoreFoundationLibrary*()> corefoundation;
};
Bindings bind_frameworks(const FrameworkLoaders& loaders);
// The bindings of this process, made once from the frameworks' install paths.
const Bindings& module_bindings();

constexpr standin::iokit::CFStringEncoding _KCFSTRING_UTF8 = 0x08000100;

// Standard request and descriptor values.
constexpr std::uint8_t _RT_STD_GET = 0x80;
constexpr std::uint8_t _GET_DESCRIPTOR = 6;
constexpr int _DESC_CONFIG = 2;
constexpr std::uint8_t _CS_INTERFACE = 0x24;
constexpr std::uint8_t _VC_INPUT_TERMINAL = 0x02;
constexpr std::uint8_t _VC_PROCESSING_UNIT = 0x05;
constexpr int _ITT_CAMERA = 0x0201;

// Class-specific request codes and request types.
constexpr int SET_CUR = 0x01;
constexpr int GET_CUR = 0x81;
constexpr int GET_MIN = 0x82;
constexpr int GET_MAX = 0x83;
constexpr int GET_RES = 0x84;
constexpr int GET_INFO = 0x86;
constexpr int GET_DEF = 0x87;
constexpr std::uint8_t _RT_GET = 0xA1;
constexpr std::uint8_t _RT_SET = 0x21;

// Control selectors: Processing Unit ("pu") and Camera Terminal ("ct").
constexpr int PU_BRIGHTNESS = 0x02;
constexpr int PU_GAIN = 0x04;
constexpr int PU_WB_TEMP = 0x0A;
constexpr int PU_WB_TEMP_AUTO = 0x0B;
constexpr int CT_AE_MODE = 0x02;
constexpr int CT_EXPOSURE_ABS = 0x04;

// Auto-exposure modes.
constexpr int AE_MANUAL = 1;
constexpr int AE_AUTO = 2;
constexpr int AE_SHUTTER_PRIORITY = 4;
constexpr int AE_APERTURE_PRIORITY = 8;

// The ids packed into the uniqueID of a USB webcam.
struct UniqueIDParts {
  int vid;
  int pid;
  long long location;
  bool operator==(const UniqueIDParts&) const = default;
};
// Location (bits 63-32), vendor (31-16) and product (15-0) from a hexadecimal uniqueID, with
// or without "0x", in any case, blanks around it allowed; none when it is not of that form
// or the vendor or product id is 0. Digits above the low 64 bits are ignored.
std::optional<UniqueIDParts> parse_uid_vid_pid_location(const std::optional<std::string>& unique_id);

// A new CoreFoundation string the caller releases.
standin::iokit::CFStringRef _cfstr(const Bindings& bindings, const std::string& s);
// The integer property `key` of `service`, or none when missing or not an integer.
std::optional<long long> _service_prop_int(const Bindings& bindings, standin::iokit::io_service_t service,
                                           const std::string& key);
// The IOUSBHostDevice service with this vendor and product, owned by the caller, or 0. With a
// location, only the device at that location qualifies; location 0 (an identifier that names
// no location) prefers a device reporting 0 and else takes the first of this model.
standin::iokit::io_service_t _find_service(const Bindings& bindings, int vid, int pid,
                                           std::optional<long long> location = std::nullopt);

// The entity numbers of a VideoControl interface.
struct UVCEntities {
  std::optional<int> vc_interface;
  std::optional<int> camera_terminal_id;
  std::optional<int> processing_unit_id;
};
// Walks a configuration descriptor and fills `entities`: the first VideoControl interface,
// the last camera input terminal and processing unit inside a VideoControl interface. A
// descriptor that is cut off or shorter than the fields read is skipped. True when the
// interface and the processing unit are known afterwards.
bool walk_uvc_entities(const std::vector<std::uint8_t>& configuration, UVCEntities& entities);

// The setup fields of a control transfer.
struct Request {
  std::uint8_t bmRequestType;
  std::uint8_t bRequest;
  std::uint16_t wValue;
  std::uint16_t wIndex;
  std::uint16_t wLength;
};

struct SendResult {
  bool ok = false;
  std::optional<std::string> error;
  std::size_t transferred = 0;
};

struct ControlWidth {
  int length;
  bool is_signed;
  bool operator==(const ControlWidth&) const = default;
};

// Current, minimum and maximum of a control; the last two may be unreadable.
struct ControlRange {
  long long cur;
  std::optional<long long> min;
  std::optional<long long> max;
  bool operator==(const ControlRange&) const = default;
};

class UVCController {
 public:
  UVCController(int vid, int pid, std::optional<long long> location = std::nullopt,
                const Bindings& bindings = module_bindings());
  // Closes.
  ~UVCController();
  UVCController(const UVCController&) = delete;
  UVCController& operator=(const UVCController&) = delete;

  static std::unique_ptr<UVCController> for_unique_id(const std::optional<std::string>& unique_id,
                                                      const Bindings& bindings = module_bindings());

  // True when the device is found, opened and its entities located; a failure leaves
  // nothing held.
  bool open();
  // Gives up the device object, then the registry service; safe in every state.
  void close();

  // A read: none when not open, the entity is unknown, the request fails or the reply is
  // shorter than the control.
  std::optional<long long> get(int cs, const std::string& entity, int req = GET_CUR);
  // SET_CUR of `value` truncated toward zero. Throws std::overflow_error, before anything is
  // sent, when the value does not fit the control's width and signedness.
  bool set(int cs, const std::string& entity, double value);
  std::optional<ControlRange> get_range(int cs, const std::string& entity);
  // Writes the mode and checks it reads back; Manual falls back to Shutter priority.
  bool set_ae_mode(int mode);
  bool set_wb_auto(bool enabled);

  std::optional<int> _entity_id(const std::string& entity) const;
  std::optional<int> _windex(const std::string& entity) const;
  static ControlWidth _spec(int cs, const std::string& entity);
  SendResult _send(const Request& request, standin::iokit::NSMutableData& data);
  std::optional<std::vector<std::uint8_t>> _get_descriptor(int desc_type, int index, int length);
  bool _parse_entities();
  void _release_service();

  static const std::map<std::pair<int, std::string>, ControlWidth> _WIDTH;

  const int vid;
  const int pid;
  const std::optional<long long> location;
  standin::iokit::io_service_t _service = 0;
  std::unique_ptr<standin::iokit::IOUSBHostDevice> _dev;
  std::optional<int> vc_interface;
  std::optional<int> camera_terminal_id;
  std::optional<int> processing_unit_id;

 private:
  Bindings bindings_;
};

}  // namespace kestrovia::platform::macos::uvc_control
