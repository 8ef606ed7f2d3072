/*
 * Puts statistics on a queue as unformatted records and, separately, turns statistics into one
 * printed line. The line is built from a time stamp, the component name and a payload. Values have
 * two text forms: part_text serves the top level of a payload and nested_text whatever lies inside
 * a map, with part_text passing maps on to it. Publishing and printing both test the same
 * telemetry switch first.
 */
#include "kestrovia/processes/telemetry.h"

#include <cstdio>
#include <ctime>

#include "textform/textform.h"

namespace kestrovia {

namespace {

// Python's text of a value inside a nested map.
std::string nested_text(const TelemetryValue& entry) {
  return std::visit(
      [](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return textform::none();
        } else if constexpr (std::is_same_v<V, std::string>) {
          // Quoted here, unlike a top-level text, so that keys and texts inside the braces read as
          // Python literals.
          return textform::repr(value);
        } else if constexpr (std::is_same_v<V, TelemetryStats>) {
          std::string text = "{";
          for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) text += ", ";
            // Maps may hold maps; the recursion ends at the first value that is not one.
            text += textform::repr(value[i].first) + ": " + nested_text(value[i].second);
          }
          return text + "}";
        } else {
          return textform::str(value);
        }
      },
      entry.value);
}

// Text of a top-level value. Reals are cut to two decimals only at this level: 1.5 becomes "1.50"
// here but "1.5" inside a map.
std::string part_text(const TelemetryValue& entry) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "n/a";
        } else if constexpr (std::is_same_v<V, double>) {
          return textform::fixed(value, 2);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<V, TelemetryStats>) {
          return nested_text(entry);
        } else {
          return textform::str(value);
        }
      },
      entry.value);
}

}  // namespace

void publish_runtime_telemetry(TelemetryQueue telemetry_queue, const std::string& component, TelemetryStats stats,
                               const Constants& constants) {
  if (!constants.ENABLE_RUNTIME_TELEMETRY || !telemetry_queue) return;
  try {
    // put_nowait keeps a full queue from holding up the worker's loop, and the catch keeps its
    // failure from reaching that loop.
    telemetry_queue.put_nowait(TelemetryRecord{component, std::move(stats)});
  } catch (...) {
    // A lost record is made up for by the next one.
  }
}

std::string format_runtime_telemetry_stats(const TelemetryStats& stats) {
  std::string line;
  for (const auto& [key, value] : stats) {
    // Each part holds at least "=", so the line is empty only before the first one and gets no
    // leading blank.
    if (!line.empty()) line += ' ';
    line += key + "=" + part_text(value);
  }
  return line;
}

std::string telemetry_time_stamp(std::chrono::system_clock::time_point now) {
  // floor rounds towards the past even for times before 1970, so the remainder below stays within
  // 0 to 999999 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  // Integer division cuts and does not round: 123987 microseconds print as .123, and 999999 as
  // .999, never as a four-digit 1000.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros / 1000));
  return text;
}

void emit_runtime_telemetry(const std::string& component, const TelemetryStats& stats,
                            std::chrono::system_clock::time_point now, const Constants& constants) {
  if (!constants.ENABLE_RUNTIME_TELEMETRY) return;
  std::string payload;
  // The type is tested along with the key: a lone "summary" that holds a number is formatted as
  // "summary=..." instead.
  if (stats.size() == 1 && stats[0].first == "summary" && std::holds_alternative<std::string>(stats[0].second.value)) {
    payload = std::get<std::string>(stats[0].second.value);
  } else {
    payload = format_runtime_telemetry_stats(stats);
  }
  // The whole line goes out in a single fwrite, newline included, rather than piece by piece.
  const std::string line = telemetry_time_stamp(now) + " | " + component + " | " + payload + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kestrovia
