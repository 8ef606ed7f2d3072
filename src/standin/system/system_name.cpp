/*
 * Fixes the name at compile time on macOS and Windows, at run time elsewhere.
 */
#include "standin/system/system_name.h"

#include <cstdlib>

namespace standin {

std::string system_name() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  // An empty value counts as set.
  if (const char* persona = std::getenv("KESTROVIA_STANDIN_SYSTEM")) return persona;
  return "Darwin";
#endif
}

}  // namespace standin
