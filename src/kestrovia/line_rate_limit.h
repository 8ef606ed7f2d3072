// Rate limit for log lines that outside peers can cause at any rate (one per connection).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia {

// Lets through at most one line of each kind per interval and counts the lines it holds
// back; the next line of that kind let through tells how many were held back before it.
// Thread-safe.
class LineRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LineRateLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(10),
                           Clock now = std::chrono::steady_clock::now);

  // Whether a line of kind may be written now: none when it is held back, else how many
  // lines of that kind were held back since the last one written.
  std::optional<long long> admit(const std::string& kind);

  // The kinds with lines held back since the last one written, with their counts, which
  // start again from 0.
  std::map<std::string, long long> take_held_back();

  // line, with " (N similar lines suppressed)" appended when N is not 0.
  static std::string counted(const std::string& line, long long suppressed);
  // "Suppressed N similar line(s), the newest: " + newest.
  static std::string held_back(long long count, const std::string& newest);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last_written;
    long long suppressed = 0;
  };
  const std::chrono::steady_clock::duration interval_;
  const Clock now_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace kestrovia
