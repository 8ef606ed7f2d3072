// CoreFoundation as the USB lookup uses it: opaque reference-counted objects, strings made
// from C strings, number values, and release.
#pragma once

#include <cstdint>

namespace standin::iokit {

using CFTypeRef = const void*;
using CFStringRef = const void*;
using CFAllocatorRef = const void*;
using CFMutableDictionaryRef = void*;
using CFDictionaryRef = const void*;
using CFStringEncoding = std::uint32_t;
using CFTypeID = unsigned long;
using CFNumberType = long;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFNumberType kCFNumberSInt64Type = 4;

// The entry points of the CoreFoundation library.
class CoreFoundationLibrary {
 public:
  virtual ~CoreFoundationLibrary() = default;
  // A new string the caller owns, or null when `text` is not valid in `encoding`.
  virtual CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                                CFStringEncoding encoding) = 0;
  virtual void CFRelease(CFTypeRef object) = 0;
  virtual CFTypeID CFGetTypeID(CFTypeRef object) = 0;
  virtual CFTypeID CFNumberGetTypeID() = 0;
  // Stores the number's value as `type` at `value`; false when it is not exactly representable.
  virtual bool CFNumberGetValue(CFTypeRef number, CFNumberType type, void* value) = 0;
};

}  // namespace standin::iokit
