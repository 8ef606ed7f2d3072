/*
 * Builds the Windows locator once, on first call, sharing the macOS locator's class; a macro
 * decides whether it has a fall-back folder.
 */
#include "kestrovia/platform/windows/virtualcam_installer/windows_locator.h"

namespace kestrovia::virtualcam_installer {

const InstallerLocator& windows_locator() {
#ifdef KESTROVIA_WINDOWS_INSTALLER_FALLBACK_DIR
  static const InstallerLocator locator(KESTROVIA_WINDOWS_INSTALLER_FALLBACK_DIR);
#else
  static const InstallerLocator locator(std::nullopt);
#endif
  return locator;
}

}  // namespace kestrovia::virtualcam_installer
