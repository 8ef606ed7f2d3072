// The application start: the Qt application, the auto-updater and the first sign-in window.
#pragma once

#include <stdexcept>

#include "constants.h"

namespace kestrovia::app {

// The windows exist for macOS and Windows only; on any other system this throws
// std::runtime_error with "main.MainAppWindow.change_camera_source() -Unsupported platform:
// cannot define change_camera_source()". Called before anything of Qt is created.
void require_window_platform(const Constants& constants);

// Creates the Qt application with the program's arguments, sets the palette's window-text
// colour to #111827, starts the auto-updater, shows the sign-in window and runs the event
// loop until the last window has closed. Returns the loop's result once every session thread
// has been stopped and joined. Failures other than the updater's are thrown.
int run(int& argc, char** argv);

}  // namespace kestrovia::app
