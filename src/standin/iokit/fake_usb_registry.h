// A fake IOKit registry for tests, standing in for IOKit, CoreFoundation and the
// IOUSBHostDevice class at once. It counts every reference it hands out, so a test can
// assert that a caller released exactly what it owned; misuse (releasing what is not held,
// reading through a released object) is recorded in faults() rather than crashing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "standin/iokit/core_foundation.h"
#include "standin/iokit/fake_uvc_device.h"
#include "standin/iokit/iokit.h"
#include "standin/iokit/iousbhost.h"

namespace standin::iokit {

using FakeProperty = std::variant<long long, std::string>;
using FakeProperties = std::map<std::string, FakeProperty>;

// "idVendor", "idProduct" and "locationID" as a USB device publishes them.
FakeProperties usb_device_properties(long long vendor_id, long long product_id, long long location_id);

class FakeUSBRegistry : public IOKitLibrary, public CoreFoundationLibrary, public IOUSBHostDeviceClass {
 public:
  FakeUSBRegistry();
  ~FakeUSBRegistry() override;
  FakeUSBRegistry(const FakeUSBRegistry&) = delete;
  FakeUSBRegistry& operator=(const FakeUSBRegistry&) = delete;

  // Registers a service of class "IOUSBHostDevice"; `device` answers its requests (none: a
  // service that cannot be opened as a device).
  io_service_t add_device(FakeProperties properties, std::shared_ptr<FakeUVCDevice> device = nullptr);
  io_service_t add_service(std::string class_name, FakeProperties properties,
                           std::shared_ptr<FakeUVCDevice> device = nullptr);

  // Status IOServiceGetMatchingServices answers with.
  kern_return_t matching_status = KERN_SUCCESS;
  // initWithIOService gives no device object.
  bool fail_device_creation = false;

  // References held outside the registry: on services (callers' and device objects'), on
  // iterators and on CoreFoundation objects.
  long references_held() const;
  int service_references(io_service_t service) const;
  const std::vector<std::string>& faults() const { return faults_; }
  // "<service>:<key>" for each property read, in order.
  const std::vector<std::string>& property_reads() const { return property_reads_; }
  // Releases and device-object ends, in order: "IOObjectRelease <handle>", "device <handle> released".
  const std::vector<std::string>& events() const { return events_; }
  int matching_searches() const { return matching_searches_; }

  // IOKit
  CFMutableDictionaryRef IOServiceMatching(const char* name) override;
  kern_return_t IOServiceGetMatchingServices(mach_port_t main_port, CFDictionaryRef matching,
                                             io_iterator_t* existing) override;
  io_object_t IOIteratorNext(io_iterator_t iterator) override;
  kern_return_t IOObjectRelease(io_object_t object) override;
  CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                            IOOptionBits options) override;

  // CoreFoundation
  CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                        CFStringEncoding encoding) override;
  void CFRelease(CFTypeRef object) override;
  CFTypeID CFGetTypeID(CFTypeRef object) override;
  CFTypeID CFNumberGetTypeID() override;
  bool CFNumberGetValue(CFTypeRef number, CFNumberType type, void* value) override;

  // IOUSBHostDevice
  std::unique_ptr<IOUSBHostDevice> initWithIOService_queue_error_interestHandler(
      io_service_t service, const void* queue, std::optional<NSError>* error, const void* interestHandler) override;

  // Called by a device object when it ends.
  void device_released(io_service_t service);

 private:
  struct Service {
    std::string class_name;
    FakeProperties properties;
    std::shared_ptr<FakeUVCDevice> device;
    int references = 0;
  };
  struct Iterator {
    std::vector<io_service_t> services;
    std::size_t next = 0;
  };
  enum class CFKind { String, Number, Dictionary };
  struct CFObject {
    CFKind kind;
    std::string text;
    long long number = 0;
    int references = 1;
  };

  CFTypeRef make_cf(CFObject object);
  CFObject* live_cf(CFTypeRef ref);
  bool holds(io_object_t service) const;
  void fault(std::string text) { faults_.push_back(std::move(text)); }

  std::map<io_service_t, Service> services_;
  std::map<io_iterator_t, Iterator> iterators_;
  std::map<std::uintptr_t, CFObject> cf_objects_;
  std::uintptr_t next_cf_ = 0x10000;
  io_object_t next_service_ = 0x1001;
  io_object_t next_iterator_ = 0x2001;
  int matching_searches_ = 0;
  std::vector<std::string> faults_;
  std::vector<std::string> property_reads_;
  std::vector<std::string> events_;
};

}  // namespace standin::iokit
