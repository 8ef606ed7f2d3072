// IOKit registry calls as the USB lookup uses them: service matching, iteration, property
// reads and object release. Registry objects are 32-bit handles, 0 meaning none.
#pragma once

#include <cstdint>

#include "standin/iokit/core_foundation.h"

namespace standin::iokit {

using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_registry_entry_t = io_object_t;
using kern_return_t = std::uint32_t;
using IOOptionBits = std::uint32_t;
using mach_port_t = std::uint32_t;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t kIOReturnError = 0xe00002bc;
constexpr kern_return_t kIOReturnNoDevice = 0xe00002c0;
constexpr kern_return_t kIOReturnNotResponding = 0xe00002ed;
constexpr kern_return_t kIOUSBPipeStalled = 0xe000404f;
// The default main port.
constexpr mach_port_t kIOMainPortDefault = 0;

// The entry points of the IOKit library.
class IOKitLibrary {
 public:
  virtual ~IOKitLibrary() = default;
  // A new matching dictionary for services of class `name`; null on failure.
  virtual CFMutableDictionaryRef IOServiceMatching(const char* name) = 0;
  // Consumes one reference of `matching` in every case. On success stores an iterator the
  // caller must release.
  virtual kern_return_t IOServiceGetMatchingServices(mach_port_t main_port, CFDictionaryRef matching,
                                                     io_iterator_t* existing) = 0;
  // The next object, owned by the caller, or 0 at the end.
  virtual io_object_t IOIteratorNext(io_iterator_t iterator) = 0;
  virtual kern_return_t IOObjectRelease(io_object_t object) = 0;
  // A new property object the caller owns, or null when the entry has no such property.
  virtual CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                                    CFAllocatorRef allocator, IOOptionBits options) = 0;
};

}  // namespace standin::iokit
