#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

namespace kestrovia::virtualcam_installer {

const InstallerLocator& macos_locator() {
  static const InstallerLocator locator(KESTROVIA_MACOS_INSTALLER_FALLBACK_DIR);
  return locator;
}

}  // namespace kestrovia::virtualcam_installer
