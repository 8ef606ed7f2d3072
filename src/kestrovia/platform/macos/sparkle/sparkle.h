// Start of the auto-updater: loads the update framework from the application bundle,
// switches on automatic checks and downloads, and ties the application's quit to the Cocoa
// application's termination.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "kestrovia/platform/macos/sparkle/updater.h"
#include "standin/objc_bridge/objc_bridge.h"

class QCoreApplication;

namespace kestrovia::sparkle {

// The update feed's address (a deployment setting); only test_download_appcast reads it.
extern const char* const APPCAST_URL;

// True in a packaged build, or when the running executable lies inside an application bundle.
bool is_bundled_app();

// Where the framework is looked for: <bundle>/Contents/Frameworks/Sparkle.framework in a
// bundle, else the "framework" folder beside this module's sources. Nothing is checked.
std::string get_sparkle_framework_path();

using BridgeOpener = std::function<std::unique_ptr<standin::objc::Runtime>()>;

// The running updater, or none when it could not be started; prints one "[Sparkle] " line
// on standard output either way and never throws.
std::shared_ptr<Updater> initialize_sparkle(QCoreApplication& qt_app);

// The same with the bridge, the framework location and the console given.
std::shared_ptr<Updater> initialize_sparkle(QCoreApplication& qt_app, const BridgeOpener& open_bridge,
                                            const std::function<std::string()>& framework_path,
                                            std::ostream& console);

// Diagnostic: downloads the update feed and prints its first 500 characters.
void test_download_appcast();

// The same for `url`, trusting the certificates of `ca_file` instead of the system's when given.
void test_download_appcast(const std::string& url, const std::optional<std::filesystem::path>& ca_file,
                           std::ostream& console);

}  // namespace kestrovia::sparkle
