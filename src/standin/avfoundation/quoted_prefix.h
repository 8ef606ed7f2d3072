// How error messages of the stand-in show a value given to it.
#pragma once

#include <string>

namespace standin {

// The text in single quotes, cut to its first 40 bytes (at a character boundary, "..."
// marking the cut), control characters shown as '?'.
std::string quoted_prefix(const std::string& text);

}  // namespace standin
