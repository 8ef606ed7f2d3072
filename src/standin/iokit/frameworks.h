// Loading the frameworks by their install paths. A framework that is not present on this
// host gives null; nothing is loaded from anywhere else.
#pragma once

#include <string>

#include "standin/iokit/core_foundation.h"
#include "standin/iokit/iokit.h"
#include "standin/iokit/iousbhost.h"

namespace standin::iokit {

IOKitLibrary* open_iokit_library(const std::string& path);
CoreFoundationLibrary* open_corefoundation_library(const std::string& path);
// Loads the bundle at `bundle_path` and looks the class `class_name` up in it.
IOUSBHostDeviceClass* load_iousbhost_device_class(const std::string& bundle_path, const std::string& class_name);

}  // namespace standin::iokit
