/*
 * Builds the macOS locator once, on first call; a compile-time macro decides whether it has a
 * fall-back folder.
 */
#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

namespace kestrovia::virtualcam_installer {

const InstallerLocator& macos_locator() {
#ifdef KESTROVIA_MACOS_INSTALLER_FALLBACK_DIR
  static const InstallerLocator locator(KESTROVIA_MACOS_INSTALLER_FALLBACK_DIR);
#else
  static const InstallerLocator locator(std::nullopt);
#endif
  return locator;
}

}  // namespace kestrovia::virtualcam_installer
