// Log lines that a peer can provoke at any rate: at most one line of each kind per WINDOW, the
// window running from when a line is written.
// A line held back is counted, and the next line of its kind written says how many were held
// back. The log tells what happened in order: a line held back is never written after a newer
// change of state. Held-back lines that nothing newer has overtaken are written later, in the
// order they happened, by flushDue once the window of their kind has passed, or by flushAll,
// which also reports the counts that no later line of their kind has carried. Every line goes
// to the sink with the time it happened. Thread-safe.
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

using LogSink = std::function<void(vantrelkit::VantrelLevel level, std::string line,
                                   std::chrono::steady_clock::time_point happened)>;

// Writes to the extension's shared log.
LogSink extensionLog();

class RateLimitedLog {
 public:
  static constexpr std::chrono::seconds WINDOW{10};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty sink writes nothing.
  explicit RateLimitedLog(LogSink sink,
                          Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~RateLimitedLog();  // writes what may still be written

  // A change of state: every line held back before it stays unwritten, only counted.
  void change(const std::string& kind, vantrelkit::VantrelLevel level, std::string line);
  // An event that changes no state: it overtakes only the held-back line of its own kind.
  void event(const std::string& kind, vantrelkit::VantrelLevel level, std::string line);
  // Writes the held-back lines in the order they happened, up to the first whose window has
  // not passed.
  void flushDue();
  // Writes every held-back line that may still be written, then, for each kind whose count no
  // line has carried, "Suppressed <count> similar line(s), the newest: <its newest line>".
  void flushAll();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Kind {
    std::optional<TimePoint> lastWritten;  // when the kind's latest line was written
    std::uint64_t heldBack = 0;
    vantrelkit::VantrelLevel level = vantrelkit::VantrelLevel::info;
    std::string newestHeldBack;
  };
  struct HeldBack {
    std::string kind;
    vantrelkit::VantrelLevel level;
    std::string line;
  };

  // Writes the line at once or holds it back; true when it was held back. Under mutex_.
  bool admit(const std::string& kind, vantrelkit::VantrelLevel level, std::string& line,
             TimePoint now);
  // Writes held-back lines in order while `due` says so; under mutex_.
  void flushWhile(const std::function<bool(const Kind&)>& due, TimePoint now);
  // Writes `line`, which happened at `happened`, at `now` with the count of `suppressed` lines
  // of its kind; under mutex_.
  void emit(Kind& kind, vantrelkit::VantrelLevel level, std::string line,
            std::uint64_t suppressed, TimePoint happened, TimePoint now);

  const LogSink sink_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
  std::multimap<TimePoint, HeldBack> heldBack_;  // at most one per kind, oldest first
};

}  // namespace kestrovia::camera_extension
