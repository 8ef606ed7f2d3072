// The installer-archive locator of the Windows filter manager.
#pragma once

#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

namespace kestrovia::virtualcam_installer {

// Falls back to the archives kept beside the Windows sources.
const InstallerLocator& windows_locator();

}  // namespace kestrovia::virtualcam_installer
