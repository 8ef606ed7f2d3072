/*
 * Answers the IOKit, CoreFoundation and device-class calls from in-memory maps of services,
 * iterators and CF objects. A lookup runs from a matching dictionary to an iterator, then to
 * service handles, and from a held handle to its properties or a device object. Each step adds to
 * a reference count or creates a counted entry, and the release calls take it back. Calls check
 * their handle against the maps first, so a stale or unheld one leaves a text in the fault list
 * and yields a null, zero, false or error result.
 */
#include "standin/iokit/fake_usb_registry.h"

#include <cstdio>

namespace standin::iokit {

namespace {

// Answers of CFGetTypeID. They differ from one another and from 0, which that call returns for an
// object that is not live.
constexpr CFTypeID kStringTypeID = 7;
constexpr CFTypeID kNumberTypeID = 22;
constexpr CFTypeID kDictionaryTypeID = 18;

std::string hex(std::uintptr_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// A device object made by the registry: holds one reference to its service while it lives.
class FakeHostDevice : public IOUSBHostDevice {
 public:
  // Takes no reference itself: initWithIOService raises the service's count just before building
  // this object, and the destructor lowers it again.
  FakeHostDevice(FakeUSBRegistry& registry, io_service_t service, std::shared_ptr<FakeUVCDevice> device)
      : registry_(registry), service_(service), device_(std::move(device)) {}
  // Calls back into the registry, so the registry must outlive every device object it gave out.
  ~FakeHostDevice() override { registry_.device_released(service_); }

  bool sendDeviceRequest_data_bytesTransferred_error(const IOUSBDeviceRequest& request, NSMutableData* data,
                                                     std::size_t* bytesTransferred,
                                                     std::optional<NSError>* error) override {
    return device_->handle(request, data, bytesTransferred, error);
  }

 private:
  FakeUSBRegistry& registry_;
  io_service_t service_;
  std::shared_ptr<FakeUVCDevice> device_;
};

}  // namespace

FakeProperties usb_device_properties(long long vendor_id, long long product_id, long long location_id) {
  return {{"idVendor", vendor_id}, {"idProduct", product_id}, {"locationID", location_id}};
}

FakeUSBRegistry::FakeUSBRegistry() = default;
FakeUSBRegistry::~FakeUSBRegistry() = default;

// The class name is the text that matching compares exactly, so a search for any other name skips
// these services.
io_service_t FakeUSBRegistry::add_device(FakeProperties properties, std::shared_ptr<FakeUVCDevice> device) {
  return add_service("IOUSBHostDevice", std::move(properties), std::move(device));
}

io_service_t FakeUSBRegistry::add_service(std::string class_name, FakeProperties properties,
                                          std::shared_ptr<FakeUVCDevice> device) {
  // Service handles start at 0x1001 and iterator handles at 0x2001. IOObjectRelease takes both
  // kinds and tells them apart by number alone, so the ranges must not meet; that leaves room for
  // 4096 services.
  const io_service_t handle = next_service_++;
  // The count starts at 0 because being listed in the registry is not a reference. Until
  // IOIteratorNext hands the service out, holds() is false and property reads fault.
  services_[handle] = Service{std::move(class_name), std::move(properties), std::move(device), 0};
  return handle;
}

// An iterator counts as one reference. With one iterator open, one service handed out and one key
// string alive, the total is 3; a caller that cleaned up brings it back to 0.
long FakeUSBRegistry::references_held() const {
  long total = static_cast<long>(iterators_.size());
  for (const auto& [handle, service] : services_) total += service.references;
  for (const auto& [address, object] : cf_objects_) total += object.references;
  return total;
}

int FakeUSBRegistry::service_references(io_service_t service) const {
  const auto found = services_.find(service);
  return found == services_.end() ? 0 : found->second.references;
}

bool FakeUSBRegistry::holds(io_object_t service) const {
  const auto found = services_.find(service);
  return found != services_.end() && found->second.references > 0;
}

// The address is only a map key and points at no memory, so a CF reference must never be
// dereferenced. Addresses go 0x10000, 0x10010 and so on without reuse, which is how a released
// reference stays recognisable.
CFTypeRef FakeUSBRegistry::make_cf(CFObject object) {
  const std::uintptr_t address = next_cf_;
  next_cf_ += 16;
  cf_objects_.emplace(address, std::move(object));
  return reinterpret_cast<CFTypeRef>(address);
}

// Null also finds nothing, as no object has address 0. The returned pointer is valid until the
// object's last release erases it.
FakeUSBRegistry::CFObject* FakeUSBRegistry::live_cf(CFTypeRef ref) {
  const auto found = cf_objects_.find(reinterpret_cast<std::uintptr_t>(ref));
  return found == cf_objects_.end() ? nullptr : &found->second;
}

CFMutableDictionaryRef FakeUSBRegistry::IOServiceMatching(const char* name) {
  return const_cast<void*>(make_cf({CFKind::Dictionary, name ? name : "", 0, 1}));
}

kern_return_t FakeUSBRegistry::IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                                            io_iterator_t* existing) {
  ++matching_searches_;
  CFObject* dictionary = live_cf(matching);
  if (dictionary == nullptr || dictionary->kind != CFKind::Dictionary) {
    fault("IOServiceGetMatchingServices without a live matching dictionary");
    return kIOReturnError;
  }
  // Copied before the release below, which may erase the dictionary and leave the pointer
  // dangling.
  const std::string class_name = dictionary->text;
  CFRelease(matching);  // consumed in every case
  // Checked after the dictionary is consumed, so a configured failure still takes the caller's
  // reference. No iterator is made and the output stays unwritten.
  if (matching_status != KERN_SUCCESS) return matching_status;
  Iterator iterator;
  // A snapshot of handles in ascending order; services added later do not appear. No match still
  // succeeds, with an empty iterator the caller has to release.
  for (const auto& [handle, service] : services_) {
    if (service.class_name == class_name) iterator.services.push_back(handle);
  }
  const io_iterator_t handle = next_iterator_++;
  iterators_[handle] = std::move(iterator);
  *existing = handle;
  return KERN_SUCCESS;
}

io_object_t FakeUSBRegistry::IOIteratorNext(io_iterator_t iterator) {
  const auto found = iterators_.find(iterator);
  if (found == iterators_.end()) {
    fault("IOIteratorNext on " + hex(iterator) + ", which is not a live iterator");
    return 0;
  }
  Iterator& it = found->second;
  if (it.next >= it.services.size()) return 0;
  const io_service_t service = it.services[it.next++];
  // The reference is taken here, not at matching time, so services the caller never reached need
  // no release.
  ++services_[service].references;
  return service;
}

kern_return_t FakeUSBRegistry::IOObjectRelease(io_object_t object) {
  // Logged before the checks, so a faulty release appears in the events too.
  events_.push_back("IOObjectRelease " + hex(object));
  // An iterator has a single reference and goes at once. Services it already handed out stay held
  // and need their own releases.
  if (iterators_.erase(object) > 0) return KERN_SUCCESS;
  const auto found = services_.find(object);
  // Refusing at 0 keeps the count from going negative, which would hide a leak elsewhere in the
  // total.
  if (found == services_.end() || found->second.references == 0) {
    fault("IOObjectRelease of " + hex(object) + ", which is not held");
    return kIOReturnError;
  }
  --found->second.references;
  return KERN_SUCCESS;
}

CFTypeRef FakeUSBRegistry::IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                                           CFAllocatorRef, IOOptionBits) {
  CFObject* key_object = live_cf(key);
  if (key_object == nullptr || key_object->kind != CFKind::String) {
    fault("IORegistryEntryCreateCFProperty without a live key string");
    return nullptr;
  }
  if (!holds(entry)) {
    fault("IORegistryEntryCreateCFProperty on " + hex(entry) + ", which is not held");
    return nullptr;
  }
  const std::string name = key_object->text;
  // Logged once key and entry are accepted, so a read of an absent property is listed as well;
  // absence gives null without a fault.
  property_reads_.push_back(hex(entry) + ":" + name);
  const FakeProperties& properties = services_[entry].properties;
  const auto found = properties.find(name);
  if (found == properties.end()) return nullptr;
  // Each read makes a new object with one reference, even for the same key, so every non-null
  // result needs its own CFRelease.
  if (const auto* number = std::get_if<long long>(&found->second)) return make_cf({CFKind::Number, "", *number, 1});
  return make_cf({CFKind::String, std::get<std::string>(found->second), 0, 1});
}

CFStringRef FakeUSBRegistry::CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return make_cf({CFKind::String, text, 0, 1});
}

void FakeUSBRegistry::CFRelease(CFTypeRef object) {
  CFObject* live = live_cf(object);
  if (live == nullptr) {
    fault("CFRelease of " + hex(reinterpret_cast<std::uintptr_t>(object)) + ", which is not live");
    return;
  }
  if (--live->references == 0) cf_objects_.erase(reinterpret_cast<std::uintptr_t>(object));
}

CFTypeID FakeUSBRegistry::CFGetTypeID(CFTypeRef object) {
  const CFObject* live = live_cf(object);
  if (live == nullptr) {
    fault("CFGetTypeID of an object that is not live");
    return 0;
  }
  switch (live->kind) {
    case CFKind::String: return kStringTypeID;
    case CFKind::Number: return kNumberTypeID;
    case CFKind::Dictionary: return kDictionaryTypeID;
  }
  return 0;
}

CFTypeID FakeUSBRegistry::CFNumberGetTypeID() { return kNumberTypeID; }

bool FakeUSBRegistry::CFNumberGetValue(CFTypeRef number, CFNumberType type, void* value) {
  const CFObject* live = live_cf(number);
  if (live == nullptr || live->kind != CFKind::Number) {
    fault("CFNumberGetValue of an object that is not a live number");
    return false;
  }
  // Another number type is refused without a fault, and the output is left untouched.
  if (type != kCFNumberSInt64Type) return false;
  *static_cast<long long*>(value) = live->number;
  return true;
}

std::unique_ptr<IOUSBHostDevice> FakeUSBRegistry::initWithIOService_queue_error_interestHandler(
    io_service_t service, const void*, std::optional<NSError>* error, const void*) {
  // Misuse is reported through the fault list only; the error output is not set, unlike in the
  // failure below.
  if (!holds(service)) {
    fault("initWithIOService with " + hex(service) + ", which is not held");
    return nullptr;
  }
  Service& s = services_[service];
  if (fail_device_creation || !s.device) {
    if (error) *error = NSError{kIOReturnNotResponding, "the device could not be opened"};
    return nullptr;
  }
  // The device object's own reference: with the caller's it makes 2, so the caller may release its
  // handle while the device lives on.
  ++s.references;
  return std::make_unique<FakeHostDevice>(*this, service, s.device);
}

void FakeUSBRegistry::device_released(io_service_t service) {
  // Shares one list with IOObjectRelease, so a test can check whether the device ended before or
  // after the handle was released.
  events_.push_back("device " + hex(service) + " released");
  --services_[service].references;
}

}  // namespace standin::iokit
