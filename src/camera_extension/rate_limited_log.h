// Log lines that a peer can provoke at any rate: at most one line of each kind per WINDOW.
// A line held back is counted; the next line of its kind says how many were held back, and
// flushDue writes the newest held-back line of a kind once its window has passed. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "camera_extension/VantrelKit/vantrel_center.h"

namespace kestrovia::camera_extension {

using LogSink = std::function<void(vantrelkit::VantrelLevel level, std::string line)>;

// Writes to the extension's shared log.
LogSink extensionLog();

class RateLimitedLog {
 public:
  static constexpr std::chrono::seconds WINDOW{10};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty sink writes nothing.
  explicit RateLimitedLog(LogSink sink,
                          Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~RateLimitedLog();  // writes what is still held back

  void write(const std::string& kind, vantrelkit::VantrelLevel level, std::string line);
  // Writes the newest held-back line of every kind whose window has passed.
  void flushDue();
  // Writes the newest held-back line of every kind.
  void flushAll();

 private:
  struct Kind {
    std::optional<std::chrono::steady_clock::time_point> lastWritten;
    std::uint64_t heldBack = 0;
    vantrelkit::VantrelLevel level = vantrelkit::VantrelLevel::info;
    std::string newestHeldBack;
  };

  // Writes `line` with the count of `suppressed` lines of its kind; under mutex_.
  void emit(Kind& kind, vantrelkit::VantrelLevel level, std::string line,
            std::uint64_t suppressed, std::chrono::steady_clock::time_point now);

  const LogSink sink_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace kestrovia::camera_extension
