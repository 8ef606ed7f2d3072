/*
 * Shows OpenCV pictures in X11 windows identified by name, and waits for key presses in them.
 * show_image() checks the picture, opens the display connection on first use and passes the
 * picture to its window, which converts the pixels and keeps them for repainting. Events are
 * handled only during wait_key_ex(), so exposed windows are redrawn and closed ones removed only
 * while a caller waits there. One mutex guards the shared window system and is held throughout
 * that wait, so other threads' calls block until it ends.
 */
#include "standin/image_windows/image_windows.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace standin::image_windows {

namespace {

// Pictures are kept client-side as 32-bit pixels in the display's true-colour layout.
struct PixelLayout {
  int depth = 0;
  Visual* visual = nullptr;
  int red_shift = 0, green_shift = 0, blue_shift = 0;
};

// Bit position of a colour channel that fills one whole byte: a mask of 0xFF0000 gives 16. A mask
// such as 0xF800 matches no shift and is refused, because set_picture() places each 8-bit sample
// with a single shift.
int byte_shift(unsigned long mask) {
  for (int shift = 0; shift <= 24; shift += 8) {
    if (mask == 0xFFul << shift) return shift;
  }
  throw std::runtime_error("image windows need a 24-bit true-colour display");
}

PixelLayout pixel_layout(Display* display) {
  const int screen = DefaultScreen(display);
  PixelLayout layout;
  layout.depth = DefaultDepth(display, screen);
  layout.visual = DefaultVisual(display, screen);
  if (layout.visual->c_class != TrueColor || (layout.depth != 24 && layout.depth != 32)) {
    throw std::runtime_error("image windows need a 24-bit true-colour display");
  }
  layout.red_shift = byte_shift(layout.visual->red_mask);
  layout.green_shift = byte_shift(layout.visual->green_mask);
  layout.blue_shift = byte_shift(layout.visual->blue_mask);
  return layout;
}

// Virtual-key numbers of the keys that have no character (the extended code is number << 16).
int virtual_key(KeySym sym) {
  switch (sym) {
    case XK_Prior: return 0x21;
    case XK_Next: return 0x22;
    case XK_End: return 0x23;
    case XK_Home: return 0x24;
    case XK_Left: return 0x25;
    case XK_Up: return 0x26;
    case XK_Right: return 0x27;
    case XK_Down: return 0x28;
    case XK_Insert: return 0x2D;
    case XK_Delete: return 0x2E;
    default: break;
  }
  // The function keys have consecutive symbols, so F5 gives 0x70 + 4 = 0x74.
  if (sym >= XK_F1 && sym <= XK_F12) return 0x70 + static_cast<int>(sym - XK_F1);
  return 0;
}

// The extended code of a key press, or -1 for a key that gives none (a modifier alone).
int key_code(XKeyEvent& event) {
  char text[8] = {};
  KeySym sym = NoSymbol;
  const int length = XLookupString(&event, text, sizeof text, &sym, nullptr);
  if (IsModifierKey(sym)) return -1;
  // Tested before the text because Delete also yields a character, 0x7F; it must come out as 0x2E
  // << 16 = 0x2E0000.
  if (const int vk = virtual_key(sym)) return vk << 16;
  // Without the cast, a character of 0xFF could become -1 where char is signed, and pass for no
  // key.
  if (length > 0) return static_cast<unsigned char>(text[0]);
  return -1;
}

struct WindowAtoms {
  Atom wm_protocols = 0, wm_delete_window = 0, net_wm_name = 0, utf8_string = 0;
};

// One top-level window with its own converted copy of the picture, so that it can be repainted
// without the caller's image. The display connection is borrowed and must outlive the window,
// whose destructor still uses it.
class ImageWindow {
 public:
  ImageWindow(Display* display, const PixelLayout& layout, const WindowAtoms& atoms, const std::string& name)
      : display_(display), layout_(layout) {
    const int screen = DefaultScreen(display);
    // X refuses windows of zero size, so this starts at 1 by 1; set_picture() resizes it before it
    // is first mapped.
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1, 1, 0, BlackPixel(display, screen),
                                  BlackPixel(display, screen));
    gc_ = XCreateGC(display, window_, 0, nullptr);
    XSelectInput(display, window_, ExposureMask | KeyPressMask);
    XStoreName(display, window_, name.c_str());
    XChangeProperty(display, window_, atoms.net_wm_name, atoms.utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    Atom delete_window = atoms.wm_delete_window;
    // Makes the window manager send a message when the user closes the window, which handle() acts
    // on, instead of ending the whole connection.
    XSetWMProtocols(display, window_, &delete_window, 1);
  }
  ~ImageWindow() {
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
  }
  ImageWindow(const ImageWindow&) = delete;
  ImageWindow& operator=(const ImageWindow&) = delete;

  Window id() const { return window_; }

  void set_picture(const cv::Mat& image) {
    if (image.cols != width_ || image.rows != height_) {
      width_ = image.cols;
      height_ = image.rows;
      XResizeWindow(display_, window_, width_, height_);
      XSizeHints hints{};
      // Equal minimum and maximum sizes ask the window manager not to let the user resize the
      // window away from the picture's size.
      hints.flags = PMinSize | PMaxSize;
      hints.min_width = hints.max_width = width_;
      hints.min_height = hints.max_height = height_;
      XSetWMNormalHints(display_, window_, &hints);
    }
    pixels_.resize(static_cast<std::size_t>(width_) * height_);
    const int channels = image.channels();
    std::uint32_t* out = pixels_.data();
    for (int y = 0; y < height_; ++y) {
      // The row pointer is fetched anew each time because a view into a larger matrix has gaps
      // between its rows.
      const std::uint8_t* p = image.ptr<std::uint8_t>(y);
      for (int x = 0; x < width_; ++x, p += channels) {
        // Samples come in B, G, R order, and a fourth is skipped. With shifts 16, 8 and 0 for red,
        // green and blue, the bytes 0x10, 0x20, 0x30 become 0x302010.
        const std::uint32_t b = p[0];
        const std::uint32_t g = channels == 1 ? p[0] : p[1];
        const std::uint32_t r = channels == 1 ? p[0] : p[2];
        *out++ = r << layout_.red_shift | g << layout_.green_shift | b << layout_.blue_shift;
      }
    }
    // Drawing to an unmapped window is lost, so the first picture is only stored; the Expose event
    // that follows mapping paints it during wait().
    if (!mapped_) {
      XMapWindow(display_, window_);
      mapped_ = true;
    } else {
      paint();
    }
  }

  // Wraps pixels_ in an XImage on the stack without copying. The vector keeps ownership, so
  // XDestroyImage() must not be used on it.
  void paint() {
    XImage picture{};
    picture.width = width_;
    picture.height = height_;
    picture.format = ZPixmap;
    picture.data = reinterpret_cast<char*>(pixels_.data());
    picture.byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    picture.bitmap_unit = 32;
    picture.bitmap_bit_order = picture.byte_order;
    picture.bitmap_pad = 32;
    picture.depth = layout_.depth;
    picture.bytes_per_line = width_ * 4;
    picture.bits_per_pixel = 32;
    picture.red_mask = layout_.visual->red_mask;
    picture.green_mask = layout_.visual->green_mask;
    picture.blue_mask = layout_.visual->blue_mask;
    // Checks the fields and fills in the image's function table, so it has to follow the
    // assignments above.
    if (!XInitImage(&picture)) throw std::runtime_error("cannot prepare a picture for the display");
    XPutImage(display_, window_, gc_, &picture, 0, 0, 0, 0, width_, height_);
  }

 private:
  Display* display_;
  PixelLayout layout_;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> pixels_;
  bool mapped_ = false;
};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Has no lock of its own: callers hold the mutex in ProcessWindows.
class WindowSystem {
 public:
  WindowSystem() : display_(XOpenDisplay(nullptr)) {
    if (!display_) {
      const char* name = std::getenv("DISPLAY");
      throw std::runtime_error(name && *name ? std::string("cannot open the display \"") + name + "\""
                                             : std::string("cannot open the display (DISPLAY is not set)"));
    }
    layout_ = pixel_layout(display_.get());
    atoms_.wm_protocols = XInternAtom(display_.get(), "WM_PROTOCOLS", False);
    atoms_.wm_delete_window = XInternAtom(display_.get(), "WM_DELETE_WINDOW", False);
    atoms_.net_wm_name = XInternAtom(display_.get(), "_NET_WM_NAME", False);
    atoms_.utf8_string = XInternAtom(display_.get(), "UTF8_STRING", False);
  }

  bool has_windows() const { return !windows_.empty(); }

  void show(const std::string& name, const cv::Mat& image) {
    auto& window = windows_[name];
    if (!window) window = std::make_unique<ImageWindow>(display_.get(), layout_, atoms_, name);
    window->set_picture(image);
    // Xlib buffers requests; without this, the picture might not appear until a later call sends
    // them.
    XFlush(display_.get());
  }

  // Returns the first key code, or -1 at the deadline or when no window is left. A delay of 0 or
  // less sets no time limit.
  int wait(int delay_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(delay_ms);
    Display* display = display_.get();
    for (;;) {
      // The queue must be emptied before poll(), which watches the socket and cannot see events
      // that Xlib has already read from it.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (const int key = handle(event); key != -1) return key;
      }
      if (windows_.empty()) return -1;
      int timeout_ms = -1;
      if (delay_ms > 0) {
        // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return -1;
        timeout_ms = static_cast<int>(left);
      }
      pollfd connection{ConnectionNumber(display), POLLIN, 0};
      poll(&connection, 1, timeout_ms);
    }
  }

 private:
  // Events can still be queued for a window already destroyed; they find nothing here and are
  // ignored.
  ImageWindow* find(Window id) {
    for (auto& [name, window] : windows_) {
      if (window->id() == id) return window.get();
    }
    return nullptr;
  }

  // The key code of a key press in one of the windows, otherwise -1 after handling the event.
  int handle(XEvent& event) {
    switch (event.type) {
      case Expose:
        // The count tells how many exposures are still to follow; since paint() redraws
        // everything, once after the last is enough.
        if (ImageWindow* window = find(event.xexpose.window); window && event.xexpose.count == 0) window->paint();
        break;
      case KeyPress:
        if (find(event.xkey.window)) return key_code(event.xkey);
        break;
      case ClientMessage:
        if (event.xclient.message_type == atoms_.wm_protocols &&
            static_cast<Atom>(event.xclient.data.l[0]) == atoms_.wm_delete_window) {
          std::erase_if(windows_, [&](const auto& entry) { return entry.second->id() == event.xclient.window; });
        }
        break;
      default:
        break;
    }
    return -1;
  }

  // Members are destroyed in reverse order, so the windows go before the connection they use; keep
  // this above windows_.
  std::unique_ptr<Display, DisplayCloser> display_;
  PixelLayout layout_;
  WindowAtoms atoms_;
  std::map<std::string, std::unique_ptr<ImageWindow>> windows_;
};

struct ProcessWindows {
  std::mutex mutex;
  std::unique_ptr<WindowSystem> system;
};

ProcessWindows& process_windows() {
  static ProcessWindows windows;
  return windows;
}

constexpr int kLargestSide = 32767;

}  // namespace

void show_image(const std::string& name, const cv::Mat& image) {
  const int channels = image.channels();
  if (image.empty() || image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
    throw std::invalid_argument("show_image() - needs a non-empty 8-bit grey, BGR or BGRA image");
  }
  // A matrix of more than two dimensions has rows and cols of -1, which would pass the size tests,
  // hence the check of dims.
  if (image.dims != 2 || image.cols > kLargestSide || image.rows > kLargestSide) {
    throw std::invalid_argument("show_image() - the picture is too large for a window");
  }
  auto& windows = process_windows();
  std::lock_guard lock(windows.mutex);
  if (!windows.system) windows.system = std::make_unique<WindowSystem>();
  windows.system->show(name, image);
}

int wait_key_ex(int delay_ms) {
  auto& windows = process_windows();
  std::unique_lock lock(windows.mutex);
  if (windows.system && windows.system->has_windows()) return windows.system->wait(delay_ms);
  // With no window to watch, the lock is dropped so that the sleep does not hold up other threads.
  // A delay of 0 or less returns at once here.
  lock.unlock();
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return -1;
}

int wait_key(int delay_ms) {
  const int code = wait_key_ex(delay_ms);
  // -1 is kept apart because masking would make it 255. Keys without a character lose their code:
  // Left, 0x250000, becomes 0.
  return code == -1 ? -1 : code & 0xFF;
}

void destroy_all_windows() {
  auto& windows = process_windows();
  std::lock_guard lock(windows.mutex);
  // This closes the display connection too; the next show_image() opens a new one.
  windows.system.reset();
}

}  // namespace standin::image_windows
