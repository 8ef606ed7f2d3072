/*
 * Turns a vendor id, product id and location into an open USB device and exchanges control values
 * with it. open() looks up the registry service, builds the device object on it, then reads the
 * configuration descriptor for the interface and entity numbers that later requests are addressed
 * to. get() and set() need those numbers, so they give nothing or false until open() has
 * succeeded. Descriptor reads, value reads and writes all pass through _send(), which turns
 * exceptions into a failed result. The service reference and the device object are held together
 * and given up together by close().
 */
#include "kestrovia/platform/macos/uvc_control/uvc_control.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "standin/iokit/frameworks.h"
#include "textform/textform.h"

namespace kestrovia::platform::macos::uvc_control {

namespace iokit = standin::iokit;

// Atomic, so that another thread may switch it while open() is running.
std::atomic<bool> _debug_enabled{false};

namespace {

// The method name in the prefix is fixed, so the text is only right for messages raised by open().
void debug_line(const std::string& text) {
  if (_debug_enabled.load()) std::cout << "UVCController.open() - " << text << std::endl;
}

// Pads to four digits, so 18 becomes "0x0012"; a wider value is printed in full rather than cut.
std::string hex4(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

// Each loader may be empty, give null or throw, and the result is then a null member rather than
// an exception. The device class is bound on its own, while IOKit and CoreFoundation are stored
// only once both are in hand. CoreFoundation is not even asked for when IOKit is missing.
Bindings bind_frameworks(const FrameworkLoaders& loaders) {
  Bindings bindings;
  try {
    bindings.IOUSBHostDevice = loaders.iousbhost ? loaders.iousbhost() : nullptr;
  } catch (...) {
    bindings.IOUSBHostDevice = nullptr;
  }
  try {
    iokit::IOKitLibrary* io = loaders.iokit ? loaders.iokit() : nullptr;
    iokit::CoreFoundationLibrary* cf = io && loaders.corefoundation ? loaders.corefoundation() : nullptr;
    if (io && cf) {
      bindings._iokit = io;
      bindings._cf = cf;
    }
  } catch (...) {
    bindings._iokit = nullptr;
    bindings._cf = nullptr;
  }
  return bindings;
}

// The function-local static is initialised once, even when several threads arrive together. A
// framework that was unavailable at that moment stays null for the rest of the process.
const Bindings& module_bindings() {
  static const Bindings bindings = bind_frameworks({
      [] {
        return iokit::load_iousbhost_device_class("/System/Library/Frameworks/IOUSBHost.framework", "IOUSBHostDevice");
      },
      [] { return iokit::open_iokit_library("/System/Library/Frameworks/IOKit.framework/IOKit"); },
      [] {
        return iokit::open_corefoundation_library(
            "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
      },
  });
  return bindings;
}

std::optional<UniqueIDParts> parse_uid_vid_pid_location(const std::optional<std::string>& unique_id) {
  if (!unique_id || unique_id->empty()) return std::nullopt;
  const std::string& raw = *unique_id;
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(raw[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(raw[end - 1]))) --end;
  std::string text;
  for (std::size_t i = begin; i < end; ++i) text += static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
  // The text is already lower case here, so this also removes "0X". A bare "0x" leaves nothing and
  // is rejected below.
  if (text.rfind("0x", 0) == 0) text.erase(0, 2);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;  // shifting out the high digits keeps the low 64 bits
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  // For "0x1410000012345678" the product is 0x5678, the vendor 0x1234 and the location 0x14100000.
  // A shorter "12345678" gives the same two ids with location 0.
  const int pid = static_cast<int>(value & 0xFFFF);
  const int vid = static_cast<int>((value >> 16) & 0xFFFF);
  const auto location = static_cast<long long>(value >> 32);
  if (vid == 0 || pid == 0) return std::nullopt;
  return UniqueIDParts{vid, pid, location};
}

iokit::CFStringRef _cfstr(const Bindings& bindings, const std::string& s) {
  return bindings._cf->CFStringCreateWithCString(nullptr, s.c_str(), _KCFSTRING_UTF8);
}

// Both the key string and the property come from Create functions, so this function owns them and
// releases each one on the paths where it exists.
std::optional<long long> _service_prop_int(const Bindings& bindings, iokit::io_service_t service,
                                           const std::string& key) {
  iokit::CFStringRef key_string = _cfstr(bindings, key);
  if (key_string == nullptr) return std::nullopt;
  iokit::CFTypeRef property = bindings._iokit->IORegistryEntryCreateCFProperty(service, key_string, nullptr, 0);
  bindings._cf->CFRelease(key_string);
  if (property == nullptr) return std::nullopt;
  std::optional<long long> result;
  long long value = 0;
  // The type is checked first because CFNumberGetValue may only be given a CFNumber, and a
  // registry property can be of another type, such as a string.
  if (bindings._cf->CFGetTypeID(property) == bindings._cf->CFNumberGetTypeID() &&
      bindings._cf->CFNumberGetValue(property, iokit::kCFNumberSInt64Type, &value)) {
    result = value;
  }
  bindings._cf->CFRelease(property);
  return result;
}

iokit::io_service_t _find_service(const Bindings& bindings, int vid, int pid, std::optional<long long> location) {
  iokit::IOKitLibrary& io = *bindings._iokit;
  // The dictionary is not released here: IOServiceGetMatchingServices consumes the reference
  // passed to it.
  iokit::CFMutableDictionaryRef matching = io.IOServiceMatching("IOUSBHostDevice");
  if (matching == nullptr) return 0;
  iokit::io_iterator_t iterator = 0;
  if (io.IOServiceGetMatchingServices(iokit::kIOMainPortDefault, matching, &iterator) != iokit::KERN_SUCCESS) {
    return 0;
  }
  iokit::io_service_t found = 0;
  iokit::io_service_t fallback = 0;
  // Each service from the iterator carries a reference. It is either released in this loop or kept
  // as found or fallback, and only one of those two is handed to the caller.
  while (iokit::io_service_t service = io.IOIteratorNext(iterator)) {
    // A missing property compares unequal to the wanted id, so a service that does not report its
    // ids is passed over.
    if (_service_prop_int(bindings, service, "idVendor") != vid ||
        _service_prop_int(bindings, service, "idProduct") != pid) {
      io.IOObjectRelease(service);
      continue;
    }
    // Without a location the first device of the model wins. With location 0 and two such devices
    // reporting 5 and 7, the first is kept as fallback, the second is released, and the first is
    // returned after the loop. With location 9 both are released and the result is 0.
    if (!location || _service_prop_int(bindings, service, "locationID") == *location) {
      found = service;
      break;
    }
    // Only an identifier without a location may settle for another device of the same model;
    // a located one must never reach a different webcam.
    if (*location == 0 && fallback == 0) {
      fallback = service;
      continue;
    }
    io.IOObjectRelease(service);
  }
  io.IOObjectRelease(iterator);
  if (found != 0) {
    if (fallback != 0) io.IOObjectRelease(fallback);
    return found;
  }
  return fallback;
}

// Descriptors lie end to end, each starting with its length and type, so the walk jumps by length.
// cur_is_vc remembers whether the last interface descriptor opened a VideoControl interface,
// because class-specific descriptors do not say which interface they belong to.
bool walk_uvc_entities(const std::vector<std::uint8_t>& buffer, UVCEntities& entities) {
  const std::size_t n = buffer.size();
  std::size_t i = 0;
  bool cur_is_vc = false;
  while (i + 1 < n) {
    const std::size_t blen = buffer[i];
    // A zero length would leave the index where it is and the loop would never end.
    if (blen == 0) break;
    const std::uint8_t btype = buffer[i + 1];
    const bool complete = i + blen <= n;
    if (btype == 4) {
      // Every interface descriptor leaves the interface before it, also one too short to
      // say which interface it opens.
      cur_is_vc = complete && blen >= 7 && buffer[i + 5] == 14 && buffer[i + 6] == 1;
      if (cur_is_vc && !entities.vc_interface) entities.vc_interface = buffer[i + 2];
    } else if (btype == _CS_INTERFACE && cur_is_vc && complete && blen >= 4) {
      const std::uint8_t bsub = buffer[i + 2];
      if (bsub == _VC_INPUT_TERMINAL) {
        // The terminal type is little-endian, so the bytes 0x01, 0x02 give 0x0201, a camera. Input
        // terminals of other types leave the id untouched.
        if (blen >= 6 && (buffer[i + 4] | (buffer[i + 5] << 8)) == _ITT_CAMERA) {
          entities.camera_terminal_id = buffer[i + 3];
        }
      } else if (bsub == _VC_PROCESSING_UNIT) {
        entities.processing_unit_id = buffer[i + 3];
      }
    }
    i += blen;
  }
  return entities.vc_interface.has_value() && entities.processing_unit_id.has_value();
}

// The entity is part of the key because selectors repeat between entities: 0x02 is brightness on
// "pu" but the exposure mode on "ct", with different widths. Of these controls only brightness is
// signed.
const std::map<std::pair<int, std::string>, ControlWidth> UVCController::_WIDTH = {
    {{PU_BRIGHTNESS, "pu"}, {2, true}},   {{PU_GAIN, "pu"}, {2, false}},
    {{PU_WB_TEMP, "pu"}, {2, false}},     {{PU_WB_TEMP_AUTO, "pu"}, {1, false}},
    {{CT_AE_MODE, "ct"}, {1, false}},     {{CT_EXPOSURE_ABS, "ct"}, {4, false}},
};

UVCController::UVCController(int vid_, int pid_, std::optional<long long> location_, const Bindings& bindings)
    : vid(vid_), pid(pid_), location(location_), bindings_(bindings) {}

UVCController::~UVCController() { close(); }

// The location passed on is always set, being 0 for an identifier without one, so _find_service()
// applies its rule for location 0 and not the one for an absent location.
std::unique_ptr<UVCController> UVCController::for_unique_id(const std::optional<std::string>& unique_id,
                                                            const Bindings& bindings) {
  const std::optional<UniqueIDParts> parts = parse_uid_vid_pid_location(unique_id);
  if (!parts) return nullptr;
  return std::make_unique<UVCController>(parts->vid, parts->pid, parts->location, bindings);
}

bool UVCController::open() {
  // Testing _iokit covers _cf as well, since bind_frameworks() sets both or neither.
  if (bindings_.IOUSBHostDevice == nullptr || bindings_._iokit == nullptr) {
    debug_line("IOKit/IOUSBHost unavailable");
    return false;
  }
  if (_dev) return true;  // already open
  _service = _find_service(bindings_, vid, pid, location);
  if (_service == 0) {
    debug_line("no USB service for " + hex4(vid) + ":" + hex4(pid));
    return false;
  }
  std::optional<iokit::NSError> error;
  // An exception leaves _dev empty, so it joins the ordinary failure path below, which logs the
  // message and releases the service.
  try {
    _dev = bindings_.IOUSBHostDevice->initWithIOService_queue_error_interestHandler(_service, nullptr, &error,
                                                                                    nullptr);
  } catch (const std::exception& e) {
    error = iokit::NSError{iokit::kIOReturnError, e.what()};
  }
  if (!_dev) {
    debug_line("initWithIOService failed: " + (error ? error->localizedDescription : std::string("None")));
    _release_service();
    return false;
  }
  if (_parse_entities()) return true;
  debug_line("could not locate UVC entities");
  // By now both the device object and the service are held, so the full close() is needed and not
  // just _release_service().
  close();
  return false;
}

void UVCController::close() {
  _dev.reset();
  _release_service();
}

void UVCController::_release_service() {
  if (_service != 0) {
    bindings_._iokit->IOObjectRelease(_service);
    // Zeroing the handle keeps a second call, for instance from the destructor after an explicit
    // close(), from releasing the same reference twice.
    _service = 0;
  }
}

std::optional<std::vector<std::uint8_t>> UVCController::_get_descriptor(int desc_type, int index, int length) {
  auto data = iokit::NSMutableData::dataWithLength(static_cast<std::size_t>(length));
  // The type goes in the high byte of wValue and the index in the low byte, so configuration 0 is
  // requested with 0x0200.
  const Request request{_RT_STD_GET, _GET_DESCRIPTOR, static_cast<std::uint16_t>((desc_type << 8) | index), 0,
                        static_cast<std::uint16_t>(length)};
  const SendResult result = _send(request, *data);
  if (!result.ok) return std::nullopt;
  // Only what the device sent is descriptor data.
  const std::size_t received = std::min(result.transferred, data->length());
  return std::vector<std::uint8_t>(data->bytes(), data->bytes() + received);
}

// Reads twice because the full size is only known from the descriptor's own header. Bytes 2 and 3
// of the 9-byte header hold the total length, low byte first: 0x2A, 0x01 means 298 bytes. If the
// second reply is shorter than that, the part that arrived is still walked.
bool UVCController::_parse_entities() {
  const auto head = _get_descriptor(_DESC_CONFIG, 0, 9);
  if (!head || head->size() < 9) return false;
  const int total = (*head)[2] | ((*head)[3] << 8);
  const auto configuration = _get_descriptor(_DESC_CONFIG, 0, total);
  if (!configuration || configuration->empty()) return false;
  UVCEntities entities{vc_interface, camera_terminal_id, processing_unit_id};
  const bool ok = walk_uvc_entities(*configuration, entities);
  vc_interface = entities.vc_interface;
  camera_terminal_id = entities.camera_terminal_id;
  processing_unit_id = entities.processing_unit_id;
  return ok;
}

// The single exit to the device. Callers only have to test ok: a missing device object and
// anything thrown by the request both come back as a failed result with zero bytes transferred.
SendResult UVCController::_send(const Request& request, iokit::NSMutableData& data) {
  if (!_dev) return {false, "no device object", 0};
  try {
    const iokit::IOUSBDeviceRequest setup{request.bmRequestType, request.bRequest, request.wValue, request.wIndex,
                                          request.wLength};
    std::optional<iokit::NSError> error;
    std::size_t transferred = 0;
    const bool ok = _dev->sendDeviceRequest_data_bytesTransferred_error(setup, &data, &transferred, &error);
    return {ok, error ? std::optional<std::string>(error->localizedDescription) : std::nullopt, transferred};
  } catch (const std::exception& e) {
    return {false, e.what(), 0};
  } catch (...) {
    return {false, "unknown failure of the device request", 0};
  }
}

std::optional<int> UVCController::_entity_id(const std::string& entity) const {
  // Any name other than "pu" selects the camera terminal.
  return entity == "pu" ? processing_unit_id : camera_terminal_id;
}

// The entity id fills the high byte and the interface number the low one: entity 3 on interface 1
// gives 0x0301. open() succeeds without a camera terminal, so this can be empty for "ct" on an
// open device.
std::optional<int> UVCController::_windex(const std::string& entity) const {
  const std::optional<int> id = _entity_id(entity);
  if (!id || !vc_interface) return std::nullopt;
  return (*id << 8) | *vc_interface;
}

ControlWidth UVCController::_spec(int cs, const std::string& entity) {
  const auto found = _WIDTH.find({cs, entity});
  // A control missing from the table is treated as two unsigned bytes.
  return found == _WIDTH.end() ? ControlWidth{2, false} : found->second;
}

std::optional<long long> UVCController::get(int cs, const std::string& entity, int req) {
  if (!_dev) return std::nullopt;
  const std::optional<int> windex = _windex(entity);
  if (!windex) return std::nullopt;
  const ControlWidth width = _spec(cs, entity);
  auto data = iokit::NSMutableData::dataWithLength(static_cast<std::size_t>(width.length));
  const SendResult result =
      _send({_RT_GET, static_cast<std::uint8_t>(req), static_cast<std::uint16_t>(cs << 8),
             static_cast<std::uint16_t>(*windex), static_cast<std::uint16_t>(width.length)},
            *data);
  // A short reply leaves bytes the device never sent: not a value.
  if (!result.ok || result.transferred < static_cast<std::size_t>(width.length)) return std::nullopt;
  std::uint64_t u = 0;
  // The value arrives low byte first.
  for (int i = 0; i < width.length; ++i) u |= static_cast<std::uint64_t>(data->bytes()[i]) << (8 * i);
  const int bits = 8 * width.length;
  // Copies the sign bit into the upper bytes. A signed two-byte reply F6 FF gives 0xFFF6, and
  // filling bits 16 to 63 with ones makes it -10; without this it would read as 65526.
  if (width.is_signed && bits < 64 && ((u >> (bits - 1)) & 1u)) u |= ~std::uint64_t{0} << bits;
  return static_cast<long long>(u);
}

bool UVCController::set(int cs, const std::string& entity, double value) {
  if (!_dev) return false;
  const std::optional<int> windex = _windex(entity);
  if (!windex) return false;
  const ControlWidth width = _spec(cs, entity);
  const int bits = 8 * width.length;
  // Two signed bytes allow -32768 to 32767, one unsigned byte 0 to 255, four unsigned bytes 0 to
  // 4294967295.
  const double low = width.is_signed ? -std::ldexp(1.0, bits - 1) : 0.0;
  const double high = width.is_signed ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
  // The range test applies to the truncated number, so -0.5 is accepted as 0 for an unsigned
  // control. NaN and infinities fail the finite test and throw too.
  const double whole = std::trunc(value);
  if (!std::isfinite(whole) || whole < low || whole > high) {
    char text[160];
    std::snprintf(text, sizeof text, "UVCController.set() - value %s does not fit %d %s byte(s) of control 0x%02x",
                  textform::str(value).c_str(), width.length, width.is_signed ? "signed" : "unsigned", cs);
    throw std::overflow_error(text);
  }
  // Going through a signed integer keeps negative numbers defined: -10 becomes a two's complement
  // pattern whose low two bytes, F6 and FF, are what is sent.
  const auto u = static_cast<std::uint64_t>(static_cast<long long>(whole));
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(width.length));
  for (int i = 0; i < width.length; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
  auto data = iokit::NSMutableData::dataWithBytes_length(payload.data(), payload.size());
  return _send({_RT_SET, SET_CUR, static_cast<std::uint16_t>(cs << 8), static_cast<std::uint16_t>(*windex),
                static_cast<std::uint16_t>(width.length)},
               *data)
      .ok;
}

// The current value decides whether there is a result at all. A failed minimum or maximum is
// passed on as an empty field, so callers must check each one.
std::optional<ControlRange> UVCController::get_range(int cs, const std::string& entity) {
  const std::optional<long long> cur = get(cs, entity, GET_CUR);
  if (!cur) return std::nullopt;
  const std::optional<long long> min = get(cs, entity, GET_MIN);
  const std::optional<long long> max = get(cs, entity, GET_MAX);
  return ControlRange{*cur, min, max};
}

// The readback matters because a device may accept the write and keep another mode. Only a request
// for manual (1) gets a second attempt, with shutter priority (4), after which reading back either
// 1 or 4 counts as success. True therefore does not prove that manual is active. A mode outside 0
// to 255 makes set() throw.
bool UVCController::set_ae_mode(int mode) {
  if (set(CT_AE_MODE, "ct", mode) && get(CT_AE_MODE, "ct") == mode) return true;
  if (mode != AE_MANUAL) return false;
  if (!set(CT_AE_MODE, "ct", AE_SHUTTER_PRIORITY)) return false;
  const std::optional<long long> readback = get(CT_AE_MODE, "ct");
  return readback == AE_MANUAL || readback == AE_SHUTTER_PRIORITY;
}

bool UVCController::set_wb_auto(bool enabled) { return set(PU_WB_TEMP_AUTO, "pu", enabled ? 1 : 0); }

}  // namespace kestrovia::platform::macos::uvc_control
