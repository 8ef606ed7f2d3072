// The application start: the Qt application, the auto-updater and the first sign-in window.
#pragma once

namespace kestrovia::app {

// Creates the Qt application with the program's arguments, sets the palette's window-text
// colour to #111827, starts the auto-updater, shows the sign-in window and runs the event
// loop until the last window has closed. Returns the loop's result once every session thread
// has been stopped and joined. Failures other than the updater's are thrown.
int run(int& argc, char** argv);

}  // namespace kestrovia::app
