// The bridge through which the program loads macOS frameworks and calls their classes.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace standin::objc {

// The bridge does not exist in this process; `bridge_name()` names it.
class BridgeUnavailable : public std::runtime_error {
 public:
  BridgeUnavailable(std::string bridge_name, const std::string& reason)
      : std::runtime_error(reason), bridge_name_(std::move(bridge_name)) {}
  const std::string& bridge_name() const { return bridge_name_; }

 private:
  std::string bridge_name_;
};

// SUUpdater's shared instance.
class SharedUpdater {
 public:
  virtual ~SharedUpdater() = default;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
  virtual void checkForUpdatesInBackground() = 0;
};

// The classes a loaded framework bundle made known (its name table).
class ClassTable {
 public:
  virtual ~ClassTable() = default;
  // "SUUpdater" sharedUpdater; throws when the table has no such class.
  virtual std::shared_ptr<SharedUpdater> shared_updater() = 0;
  // "NSApplication" sharedApplication, sent terminate: with no sender.
  virtual void terminate_application() = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The system's framework lookup of the framework at `path`: its resolved location, or
  // none when the system cannot resolve it.
  virtual std::optional<std::string> resolve_framework(const std::string& path) = 0;
  // Loads the bundle `bundle_name` from the resolved location into a new, empty table.
  virtual std::shared_ptr<ClassTable> load_bundle(const std::string& bundle_name, const std::string& location) = 0;
};

// The bridge of this process. This build has none: it throws BridgeUnavailable.
std::unique_ptr<Runtime> open_runtime();

}  // namespace standin::objc
