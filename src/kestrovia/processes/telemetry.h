// Runtime telemetry: the workers' periodic statistics and capture events, and their lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "constants.h"
#include "interprocess/queue.h"

namespace kestrovia {

struct TelemetryValue;
// Entries in the order the publisher inserted them.
using TelemetryStats = std::vector<std::pair<std::string, TelemetryValue>>;

// None, an integer, a real, a boolean, a text, or (in an event) a nested map.
struct TelemetryValue {
  std::variant<std::monostate, long long, double, bool, std::string, TelemetryStats> value;

  TelemetryValue() = default;
  TelemetryValue(std::nullopt_t) {}
  TelemetryValue(bool flag) : value(flag) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  TelemetryValue(I number) : value(static_cast<long long>(number)) {}
  template <typename R>
    requires std::is_floating_point_v<R>
  TelemetryValue(R number) : value(static_cast<double>(number)) {}
  TelemetryValue(const char* text) : value(std::string(text)) {}
  TelemetryValue(std::string text) : value(std::move(text)) {}
  TelemetryValue(TelemetryStats map) : value(std::move(map)) {}
  template <typename T>
  TelemetryValue(const std::optional<T>& maybe) {
    if (maybe) *this = TelemetryValue(*maybe);
  }

  template <typename F>
  void fields(F& f) {
    f(value);
  }
};

// The record on the telemetry queue.
struct TelemetryRecord {
  std::string component;
  TelemetryStats stats;

  template <typename F>
  void fields(F& f) {
    f(component, stats);
  }
};

// The telemetry queue: a plain queue, 100 records as the session runner creates it.
using TelemetryQueue = interprocess::Queue<TelemetryRecord>;

// Puts {component, stats} on the queue without waiting; a full or broken queue loses the
// record silently. Nothing happens when telemetry is switched off or the queue is none.
void publish_runtime_telemetry(TelemetryQueue telemetry_queue, const std::string& component, TelemetryStats stats,
                               const Constants& constants = Constants::get());

// "key=value" parts joined by blanks: none as "n/a", reals with two decimals, integers in
// decimal, booleans "True"/"False", texts as they are.
std::string format_runtime_telemetry_stats(const TelemetryStats& stats);

// Prints "<local time to the millisecond> | <component> | <payload>" on standard output
// and flushes it; the payload is the text of a lone "summary" entry, else the formatted
// stats. Nothing when telemetry is switched off.
void emit_runtime_telemetry(const std::string& component, const TelemetryStats& stats,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                            const Constants& constants = Constants::get());

// The time stamp of a telemetry line: "2025-03-04 09:05:07.123", local time, the
// milliseconds cut from the microseconds.
std::string telemetry_time_stamp(std::chrono::system_clock::time_point now);

}  // namespace kestrovia
