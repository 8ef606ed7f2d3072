// The camera's waiting picture: a dark blue-grey vertical gradient with three centred lines of
// text, drawn once into a premultiplied BGRA buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/foundation/bundle.h"

namespace kestrovia::camera_extension {

// "v" + short version + " Build " + version; "1.0.0" and "0" stand in for what the bundle
// lacks or holds as something other than text.
std::string versionText(const standin::Bundle& bundle = standin::Bundle::mainBundle());

struct PlaceholderLine {
  std::string text;
  int size = 0;         // points, one pixel each
  double red = 0, green = 0, blue = 0;
  double width = 0;     // advance width of the line
  double x = 0;         // left edge
  double baseline = 0;  // y of the baseline, 0 at the bottom of the picture, growing upwards
};

// Line 1 is centred on its own height, lines 2 and 3 sit 60 and 100 units below its baseline;
// every line is centred horizontally. No text is measured when no font is found (all widths 0).
std::array<PlaceholderLine, 3> placeholderLayout(int width, int height,
                                                 const std::string& version);

// Draws into `pixels` (height rows of bytes_per_row bytes, width x 4 of them used). A buffer
// too small for the size given draws nothing.
void renderFallbackImage(std::uint8_t* pixels, int width, int height, std::size_t bytes_per_row,
                         const std::string& version = versionText());

}  // namespace kestrovia::camera_extension
