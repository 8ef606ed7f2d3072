// The installer-archive locator of the Windows filter manager.
#pragma once

#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

namespace kestrovia::virtualcam_installer {

// In a development run falls back to the archives kept beside the Windows sources; a
// packaged build looks only in its own resource folder.
const InstallerLocator& windows_locator();

}  // namespace kestrovia::virtualcam_installer
