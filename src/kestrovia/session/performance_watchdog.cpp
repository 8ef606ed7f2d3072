/*
 * Turns successive queue-depth snapshots into a verdict, using timers that persist between calls.
 * A threshold has to stay crossed for a sustain period before it counts, so a single spike only
 * starts a timer. The frame queue is judged first, then each pipeline queue, then the estimated
 * memory of the whole pipeline backlog. Either critical case returns at once with end_session set,
 * skipping whatever checks remain.
 */
#include "kestrovia/session/performance_watchdog.h"

#include "textform/textform.h"

namespace kestrovia {

PerformanceWatchdog::PerformanceWatchdog(double started, const Constants& constants)
    : constants_(constants), perf_monitor_started(started) {}

WatchdogVerdict PerformanceWatchdog::check(double now, const QueueDepths& depths) {
  WatchdogVerdict verdict;
  if (!constants_.PERF_MONITOR_ENABLED || now - perf_monitor_started < constants_.PERF_STARTUP_GRACE_SEC) {
    return verdict;
  }
  verdict.checked = true;

  // A depth that cannot be read leaves the timers and flags of this queue untouched, so an earlier
  // lag state carries over.
  if (const auto direct_q_depth = depths.direct) {
    if (*direct_q_depth >= constants_.PERF_DIRECT_Q_CRITICAL_DEPTH) {
      if (!perf_critical_since) {
        perf_critical_since = now;
        perf_critical_depth = *direct_q_depth;
      } else if (now - *perf_critical_since >= constants_.PERF_CRITICAL_SUSTAIN_SEC) {
        // Ends the session only if the queue has not shrunk since the window began. With a window
        // begun at depth 40, a depth of 40 or more at expiry ends it, while 38 opens a new window
        // with 38 as the baseline.
        if (*direct_q_depth >= *perf_critical_depth) {
          verdict.actions.push_back({std::nullopt, std::string(performance_alert::critical)});
          verdict.end_session = true;
          return verdict;
        }
        perf_critical_since = now;
        perf_critical_depth = *direct_q_depth;
      }
    } else {
      perf_critical_since.reset();
      perf_critical_depth.reset();
    }

    if (*direct_q_depth >= constants_.PERF_DIRECT_Q_WARN_DEPTH) {
      if (!perf_warn_since) {
        perf_warn_since = now;
      } else if (!perf_warn_shown && now - *perf_warn_since >= constants_.PERF_WARN_SUSTAIN_SEC) {
        perf_warn_shown = true;
      }
    } else {
      perf_warn_since.reset();
      perf_warn_shown = false;
    }
  }

  for (int i = 0; i < 4; ++i) {
    const auto q_depth = depths.pipeline[i];
    if (!q_depth) continue;
    PipelineState& state = _pipeline_perf_state[i];
    // Each queue alerts once per episode: warn_shown blocks repeats until the depth falls below
    // the threshold, which also restarts the sustain time.
    if (*q_depth >= constants_.PERF_PIPELINE_Q_WARN_DEPTH) {
      if (!state.warn_since) {
        state.warn_since = now;
      } else if (!state.warn_shown && now - *state.warn_since >= constants_.PERF_WARN_SUSTAIN_SEC) {
        verdict.actions.push_back({"[Kestrovia] Analysis backlog on " + std::string(kPipelineQueueNames[i]) +
                                       ": depth=" + std::to_string(*q_depth) +
                                       " (readout is trailing real time; session continues)",
                                   std::string(performance_alert::analysis_backlog)});
        state.warn_shown = true;
      }
    } else {
      state.warn_since.reset();
      state.warn_shown = false;
    }
  }

  long long backlog_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    const auto q_depth = depths.pipeline[i];
    if (!q_depth || *q_depth == 0) continue;
    // A queue without a configured item size adds nothing. For example, 300 items of 1048576 bytes
    // give a backlog_mb of 300.
    backlog_bytes += *q_depth * constants_.queue_item_bytes(std::string(kPipelineQueueNames[i])).value_or(0);
  }
  const double backlog_mb = static_cast<double>(backlog_bytes) / 1048576.0;
  if (backlog_mb >= constants_.PERF_BACKLOG_MEMORY_LIMIT_MB) {
    if (!perf_backlog_critical_since) {
      perf_backlog_critical_since = now;
    } else if (now - *perf_backlog_critical_since >= constants_.PERF_BACKLOG_SUSTAIN_SEC) {
      std::string line = "[Kestrovia] Analysis backlog reached " + textform::fixed(backlog_mb, 0) + " MB (limit " +
                         std::to_string(constants_.PERF_BACKLOG_MEMORY_LIMIT_MB) + " MB); ending session cleanly.";
      // The measurements are only kept when the session file is being written.
      if (constants_.ENABLE_SESSION_LOGGING) line += " Recorded data is saved.";
      verdict.actions.push_back({line, std::string(performance_alert::backlog_critical)});
      verdict.end_session = true;
      return verdict;
    }
  } else {
    perf_backlog_critical_since.reset();
  }

  // This is a level, not an event: it stays true on every completed check until the direct queue
  // drops below its warning depth.
  verdict.video_lag = perf_warn_shown;
  return verdict;
}

}  // namespace kestrovia
