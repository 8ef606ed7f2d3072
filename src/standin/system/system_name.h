// The operating system the application believes it runs on.
#pragma once

#include <string>

namespace standin {

// "Darwin" on macOS and "Windows" on Windows. On any other host this is the stand-in
// persona: the value of KESTROVIA_STANDIN_SYSTEM when set, otherwise "Darwin", so that
// the macOS code paths run here.
std::string system_name();

}  // namespace standin
