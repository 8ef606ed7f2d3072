#include "standin/iokit/frameworks.h"

namespace standin::iokit {

// This host has no IOKit, CoreFoundation or IOUSBHost at their install paths, and USB
// devices here belong to the kernel's video driver, so every load reports absence.

IOKitLibrary* open_iokit_library(const std::string&) { return nullptr; }

CoreFoundationLibrary* open_corefoundation_library(const std::string&) { return nullptr; }

IOUSBHostDeviceClass* load_iousbhost_device_class(const std::string&, const std::string&) { return nullptr; }

}  // namespace standin::iokit
