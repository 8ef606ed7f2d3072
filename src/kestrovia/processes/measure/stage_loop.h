// What the measure and recording workers share: their queue and event operations as plain
// functions (so a test runs a worker's loop in its own process), bounded waits that re-test
// the stop event, and the rate-limited report of failed frames.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "kestrovia/processes/telemetry.h"

namespace kestrovia {

// Longest single wait for a message or for room; the stop event is tested between waits.
inline constexpr double kStageWaitSec = 0.25;

template <typename In, typename Out>
struct StageIo {
  // The next message, waiting at most `timeout` seconds; none when none came. Throws for
  // a damaged message (which is consumed).
  std::function<std::optional<In>(double timeout)> take;
  // Hands the message on, waiting at most `timeout` seconds for room; false without room.
  std::function<bool(const Out&, double timeout)> put;
  std::function<bool()> stop_set;
  std::function<bool()> pause_set;
  // Waits at most `timeout` seconds for the stop event; true when it is set.
  std::function<bool(double timeout)> wait_stop;
  std::function<std::optional<std::int64_t>()> input_depth;
  std::function<std::optional<std::int64_t>()> output_depth;
  std::function<void(TelemetryStats)> publish;
  // Lets the process end without waiting for what it put and nobody took.
  std::function<void()> release_queues;
  std::function<double()> wall;  // wall-clock seconds
};

// Puts `message` in bounded waits until it is taken or the stop event is set; true when
// it was handed on.
template <typename In, typename Out>
bool hand_over(const StageIo<In, Out>& io, const Out& message) {
  for (;;) {
    if (io.put(message, kStageWaitSec)) return true;
    if (io.stop_set()) return false;
  }
}

// Sleeps in steps of at most one second while the pause event is set, returning early
// when the stop event is set.
template <typename In, typename Out>
void wait_while_paused(const StageIo<In, Out>& io) {
  while (io.pause_set() && !io.stop_set()) io.wait_stop(1.0);
}

// Counts frames whose work failed and prints at most one line per `interval` seconds:
// "<prefix> - frame failed (<n> so far): <error>".
class FrameErrors {
 public:
  FrameErrors(std::string prefix, std::ostream& out, std::function<double()> clock, double interval = 5.0);
  void report(const std::exception& error);
  void report(const std::string& what);
  long long count() const { return count_; }

 private:
  std::string prefix_;
  std::ostream& out_;
  std::function<double()> clock_;
  double interval_;
  long long count_ = 0;
  std::optional<double> last_line_;
};

// One wait of a stage's loop: while the pause event is set, prints `paused_line` and sleeps
// until the pause ends; otherwise takes the next message in one bounded wait. None when the
// wait brought no message; a failed take (a damaged message) is reported through `errors`.
template <typename In, typename Out>
std::optional<In> next_message(const StageIo<In, Out>& io, std::ostream& out, const std::string& paused_line,
                               FrameErrors& errors) {
  if (io.pause_set()) {
    out << paused_line << std::endl;
    wait_while_paused(io);
    return std::nullopt;
  }
  try {
    return io.take(kStageWaitSec);
  } catch (const std::exception& e) {
    errors.report(e);
    io.wait_stop(0.01);
    return std::nullopt;
  }
}

}  // namespace kestrovia
