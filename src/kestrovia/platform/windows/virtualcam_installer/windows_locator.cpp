#include "kestrovia/platform/windows/virtualcam_installer/windows_locator.h"

namespace kestrovia::virtualcam_installer {

const InstallerLocator& windows_locator() {
  static const InstallerLocator locator(KESTROVIA_WINDOWS_INSTALLER_FALLBACK_DIR);
  return locator;
}

}  // namespace kestrovia::virtualcam_installer
