// The part of AppKit the application uses: its shared application object.
#pragma once

namespace standin::appkit {

class Application {
 public:
  virtual ~Application() = default;
  // Makes this application the active one; with `flag`, even while another one is active.
  virtual void activateIgnoringOtherApps(bool flag) = 0;
};

// NSApplication's sharedApplication of this process. On Linux the window system activates
// windows, not applications: activation succeeds and leaves the raising of a window to its
// caller.
Application& sharedApplication();

}  // namespace standin::appkit
