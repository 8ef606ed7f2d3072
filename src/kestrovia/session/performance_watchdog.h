// The session's performance watchdog: compares queue depths with thresholds over time and
// decides when the video lags, when the readings trail real time and when the session must
// end. A pure object: the caller passes the time and the depths and acts on the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "constants.h"

namespace kestrovia {

// The levels given to the window's performance alert callback.
namespace performance_alert {
inline constexpr std::string_view analysis_backlog = "analysis_backlog";
inline constexpr std::string_view backlog_critical = "backlog_critical";
inline constexpr std::string_view critical = "critical";
}  // namespace performance_alert

// The pipeline queues the watchdog watches, in this order.
inline constexpr std::string_view kPipelineQueueNames[4] = {"P0->A", "PA->B", "PB->C", "PC->display"};

// One snapshot of the session's queue depths; none where a depth cannot be read.
struct QueueDepths {
  std::optional<std::int64_t> direct;
  std::optional<std::int64_t> pipeline[4];  // in the order of kPipelineQueueNames
};

// One thing to do, in order: print the line (when there is one), then give the alert.
struct WatchdogAction {
  std::optional<std::string> line;
  std::optional<std::string> alert;
};

struct WatchdogVerdict {
  bool checked = false;      // false during the grace period or with the watchdog off
  bool video_lag = false;    // for the banner, when checked
  bool end_session = false;  // the actions are done first, then the session ends
  std::vector<WatchdogAction> actions;
};

class PerformanceWatchdog {
 public:
  // started: the time of the session's set-up, on the same clock as check's `now`.
  PerformanceWatchdog(double started, const Constants& constants = Constants::get());

  WatchdogVerdict check(double now, const QueueDepths& depths);

 private:
  struct PipelineState {
    std::optional<double> warn_since;
    bool warn_shown = false;
  };

  const Constants& constants_;
  double perf_monitor_started;
  std::optional<double> perf_backlog_critical_since;
  std::optional<double> perf_warn_since;
  std::optional<double> perf_critical_since;
  std::optional<std::int64_t> perf_critical_depth;
  bool perf_warn_shown = false;
  PipelineState _pipeline_perf_state[4];
};

}  // namespace kestrovia
