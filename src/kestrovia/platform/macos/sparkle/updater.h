// The auto-updater as the application uses it once it is running.
#pragma once

namespace kestrovia::sparkle {

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the update framework for one check on its own schedule (SUUpdater checkForUpdatesInBackground).
  virtual void checkForUpdatesInBackground() = 0;
};

}  // namespace kestrovia::sparkle
