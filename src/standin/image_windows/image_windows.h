// Image windows on the X display: named windows showing a picture, key waits and closing.
// Stands in for OpenCV's window module, which this build must not link (Debian builds it on
// Qt 5). Plain Xlib, no Qt. One X connection per process, opened on the first show and closed
// with the last window; the calls are serialised, a window repaints only while a wait runs.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace standin::image_windows {

// A key without a character has the extended code of its virtual-key number times 65536,
// as the left arrow's.
inline constexpr int kKeyLeftArrow = 2424832;

// Shows an 8-bit image (BGR, BGRA or grey) in the window titled `name`, sized to the picture.
// The window is created on first use; later calls replace its picture. Throws
// std::runtime_error when the display cannot be opened, std::invalid_argument for an empty
// image or another pixel type.
void show_image(const std::string& name, const cv::Mat& image);

// Waits up to delay_ms milliseconds (0 or less: without limit) for a key pressed in one of the
// windows and returns its extended code (the character, or the key code above), or -1 when none
// came. With no window open no key can come: returns -1 after the delay, or at once for a wait
// without limit (also when the last window is closed during the wait).
int wait_key_ex(int delay_ms);

// As wait_key_ex, giving the low 8 bits of the code.
int wait_key(int delay_ms);

// Closes every window of the process (and the X connection).
void destroy_all_windows();

}  // namespace standin::image_windows
