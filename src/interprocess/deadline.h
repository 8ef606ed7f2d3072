// A time limit for blocking waits: none waits without limit.
#pragma once

#include <chrono>
#include <optional>

namespace interprocess {

class Deadline {
 public:
  // timeout_seconds none: no limit; negative counts as 0.
  explicit Deadline(std::optional<double> timeout_seconds);

  // Milliseconds left for poll(): -1 without limit, 0 once expired (rounded up, so a wait
  // never ends before the limit).
  int remaining_ms() const;
  bool expired() const;

 private:
  std::optional<std::chrono::steady_clock::time_point> end_;
};

}  // namespace interprocess
