// The input cameras offered on Windows, and the plain opening of camera 0.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "constants.h"

namespace kestrovia {

// Windows: capture index -> DirectShow friendly name, blocked cameras left out (the keys
// keep their positions). macOS: empty. Elsewhere std::runtime_error.
std::map<int, std::string> get_available_cameras(int max_cameras = 10, const Constants& constants = Constants::get());
std::map<int, std::string> get_available_cameras(int max_cameras, const Constants& constants, std::ostream& out);

// Opens capture device 0 with the default back end and configures it; the capture is
// released on return. Failures of the configuration reach the caller.
void initialize_camera(bool debug_mode = false, const Constants& constants = Constants::get());

}  // namespace kestrovia
