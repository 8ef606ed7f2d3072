// The once-a-second summary line of the session: the runner's queue depths and the latest
// statistics of each worker that has reported.
#pragma once

#include <map>
#include <string>

#include "kestrovia/processes/telemetry.h"
#include "kestrovia/session/performance_watchdog.h"

namespace kestrovia {

// Component name to that worker's latest stats.
using WorkerTelemetry = std::map<std::string, TelemetryStats>;

// "Parent direct_q=.. p0_q=.. pa_q=.. pb_q=.. pc_q=.." then " || <component> <stats>" for
// "Process0", "ProcessA", "ProcessB" and "ProcessC" in turn, where that worker has reported.
std::string telemetry_summary(const QueueDepths& depths, const WorkerTelemetry& latest_worker_telemetry);

}  // namespace kestrovia
