// Watchdog episodes as depth timelines in simulated time.
#include "kestrovia/session/performance_watchdog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrovia {
namespace {

// Depths at one second of the session: direct queue, then the four pipeline queues.
using DepthsAt = std::function<QueueDepths(double t)>;

QueueDepths direct(std::optional<std::int64_t> depth) {
  QueueDepths d;
  d.direct = depth;
  for (auto& p : d.pipeline) p = 0;
  return d;
}

QueueDepths pipeline(int index, std::int64_t depth) {
  QueueDepths d = direct(0);
  d.pipeline[index] = depth;
  return d;
}

// What the watchdog did at one time: "alert:<level>", "line:<text>", "end", "lag".
struct Event {
  double t;
  std::string what;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.t << " " << e.what; }

// Runs passes every half second from 0 to `until` (or the end of the session) and records
// alerts, lines, the end and the moments the video-lag flag changes.
std::vector<Event> run_timeline(const DepthsAt& depths_at, double until, const Constants& constants) {
  PerformanceWatchdog watchdog(1000.0, constants);
  std::vector<Event> events;
  bool lag = false;
  for (double t = 0; t <= until; t += 0.5) {
    const WatchdogVerdict verdict = watchdog.check(1000.0 + t, depths_at(t));
    for (const auto& action : verdict.actions) {
      if (action.line) events.push_back({t, "line:" + *action.line});
      if (action.alert) events.push_back({t, "alert:" + *action.alert});
    }
    if (verdict.end_session) {
      events.push_back({t, "end"});
      break;
    }
    if (verdict.checked && verdict.video_lag != lag) {
      lag = verdict.video_lag;
      events.push_back({t, lag ? "lag" : "no lag"});
    }
  }
  return events;
}

const std::string kBacklog0 =
    "line:[Kestrovia] Analysis backlog on P0->A: depth=150 (readout is trailing real time; session continues)";

struct Timeline {
  const char* name;
  DepthsAt depths_at;
  double until;
  std::vector<Event> expected;
  bool session_logging = false;
};

class WatchdogTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(WatchdogTimeline, GivesTheAlertsAndEndsAtTheRightTimes) {
  const Timeline& timeline = GetParam();
  Constants constants;
  constants.ENABLE_SESSION_LOGGING = timeline.session_logging;
  EXPECT_EQ(run_timeline(timeline.depths_at, timeline.until, constants), timeline.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Episodes, WatchdogTimeline,
    ::testing::Values(
        // Nothing acts in the grace period, however deep the queues.
        Timeline{"grace_period", [](double t) { return t < 29.5 ? pipeline(0, 5000) : direct(0); }, 45, {}},
        // Critical from second 30 without shrinking ends the session 10 s later.
        Timeline{"critical_sustained",
                 [](double) { return direct(200); },
                 60,
                 {{35, "lag"}, {40, "alert:critical"}, {40, "end"}}},
        // A dip below the critical depth starts the 10 s again from the next deep pass.
        Timeline{"critical_dip_restarts",
                 [](double t) { return direct(t == 36 ? 149 : 150); },
                 60,
                 {{35, "lag"}, {46.5, "alert:critical"}, {46.5, "end"}}},
        // Deep but shrinking: a new episode at the smaller depth instead of the end.
        Timeline{"critical_shrinking",
                 [](double t) { return direct(t < 39.75 ? 300 : t < 49.75 ? 250 : 400); },
                 70,
                 {{35, "lag"}, {50, "alert:critical"}, {50, "end"}}},
        // Video lag after 5 s at the warning depth; cleared when it drops.
        Timeline{"video_lag",
                 [](double t) { return direct(t < 40 ? 60 : 59); },
                 45,
                 {{35, "lag"}, {40, "no lag"}}},
        // macOS: the direct depth cannot be read, so nothing about it ever acts.
        Timeline{"direct_unreadable", [](double) { return direct(std::nullopt); }, 60, {}},
        // One alert per episode; a new episode after a recovery alerts again.
        Timeline{"pipeline_backlog_twice",
                 [](double t) { return pipeline(0, (t >= 42 && t < 44) ? 10 : 150); },
                 52,
                 {{35, kBacklog0}, {35, "alert:analysis_backlog"}, {49, kBacklog0}, {49, "alert:analysis_backlog"}}},
        // Each pipeline queue has an episode of its own.
        Timeline{"pipeline_backlog_per_queue",
                 [](double) {
                   QueueDepths d = pipeline(2, 151);
                   d.pipeline[3] = 150;
                   return d;
                 },
                 40,
                 {{35, "line:[Kestrovia] Analysis backlog on PB->C: depth=151 (readout is trailing real time; "
                       "session continues)"},
                  {35, "alert:analysis_backlog"},
                  {35, "line:[Kestrovia] Analysis backlog on PC->display: depth=150 (readout is trailing real time; "
                       "session continues)"},
                  {35, "alert:analysis_backlog"}}},
        // 3500 reduced frames are just below 1024 MiB: no end.
        Timeline{"backlog_memory_below", [](double) { return pipeline(0, 3500); }, 60,
                 {{35, "line:[Kestrovia] Analysis backlog on P0->A: depth=3500 (readout is trailing real time; "
                       "session continues)"},
                  {35, "alert:analysis_backlog"}}},
        // 3501 held for 10 s ends the session; no data is kept with session logging off.
        Timeline{"backlog_memory_limit", [](double) { return pipeline(0, 3501); }, 60,
                 {{35, "line:[Kestrovia] Analysis backlog on P0->A: depth=3501 (readout is trailing real time; "
                       "session continues)"},
                  {35, "alert:analysis_backlog"},
                  {40, "line:[Kestrovia] Analysis backlog reached 1024 MB (limit 1024 MB); ending session cleanly."},
                  {40, "alert:backlog_critical"},
                  {40, "end"}}},
        Timeline{"backlog_memory_limit_logging", [](double) { return pipeline(0, 3501); }, 60,
                 {{35, "line:[Kestrovia] Analysis backlog on P0->A: depth=3501 (readout is trailing real time; "
                       "session continues)"},
                  {35, "alert:analysis_backlog"},
                  {40, "line:[Kestrovia] Analysis backlog reached 1024 MB (limit 1024 MB); ending session cleanly. "
                       "Recorded data is saved."},
                  {40, "alert:backlog_critical"},
                  {40, "end"}},
                 true},
        // The memory sum mixes queues by their message sizes; an unreadable depth counts 0.
        Timeline{"backlog_memory_mixed",
                 [](double) {
                   QueueDepths d = direct(std::nullopt);
                   d.pipeline[0] = std::nullopt;
                   d.pipeline[1] = 100;  // 100 x 920160 bytes
                   d.pipeline[2] = 149;  // 149 x 3684960 bytes
                   d.pipeline[3] = 149;  // 149 x 3071520 bytes: 1047.8 MiB in all
                   return d;
                 },
                 60,
                 {{40, "line:[Kestrovia] Analysis backlog reached 1048 MB (limit 1024 MB); ending session cleanly."},
                  {40, "alert:backlog_critical"},
                  {40, "end"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Watchdog, SwitchedOffNeverChecks) {
  Constants constants;
  constants.PERF_MONITOR_ENABLED = false;
  EXPECT_TRUE(run_timeline([](double) { return direct(500); }, 60, constants).empty());
}

TEST(Watchdog, ReportsNoLagOnEveryPassAfterTheGracePeriod) {
  PerformanceWatchdog watchdog(0.0);
  EXPECT_FALSE(watchdog.check(29.9, direct(0)).checked);
  for (double t = 30; t < 35; t += 1) {
    const WatchdogVerdict verdict = watchdog.check(t, direct(0));
    EXPECT_TRUE(verdict.checked);
    EXPECT_FALSE(verdict.video_lag);
    EXPECT_FALSE(verdict.end_session);
  }
}

}  // namespace
}  // namespace kestrovia
