// Image windows on the X display: named windows showing a picture, key waits and closing.
// Stands in for OpenCV's window module, which this build must not link (Debian builds it on
// Qt 5). Plain Xlib, no Qt. One X connection per process, opened on the first show and closed
// with the last window; the calls are serialised, a window repaints only while a wait runs.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace standin::image_windows {

// Extended codes of keys without a character: the key's virtual-key number times 65536.
inline constexpr int kKeyLeftArrow = 2424832;
inline constexpr int kKeyUpArrow = 2490368;
inline constexpr int kKeyRightArrow = 2555904;
inline constexpr int kKeyDownArrow = 2621440;

// Shows an 8-bit image (BGR, BGRA or grey) in the window titled `name`, sized to the picture.
// The window is created on first use; later calls replace its picture. Throws
// std::runtime_error when the display cannot be opened, std::invalid_argument for an empty
// image or another pixel type.
void show_image(const std::string& name, const cv::Mat& image);

// Waits up to delay_ms milliseconds (0 or less: without limit) for a key pressed in one of the
// windows and returns its extended code (the character, or a k* code above), or -1 when none
// came. With no window open no key can come: returns -1 after the delay, or at once for a wait
// without limit (also when the last window is closed during the wait).
int wait_key_ex(int delay_ms);

// As wait_key_ex, giving the low 8 bits of the code.
int wait_key(int delay_ms);

// Closes every window of the process (and the X connection).
void destroy_all_windows();

}  // namespace standin::image_windows
