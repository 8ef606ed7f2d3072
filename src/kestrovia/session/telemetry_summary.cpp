/*
 * Builds one text line from the queue depths, followed by the stored statistics of each worker,
 * for reading the whole pipeline's state at a glance.
 */
#include "kestrovia/session/telemetry_summary.h"

namespace kestrovia {

std::string telemetry_summary(const QueueDepths& depths, const WorkerTelemetry& latest_worker_telemetry) {
  const TelemetryStats parent = {{"direct_q", TelemetryValue(depths.direct)},
                                 {"p0_q", TelemetryValue(depths.pipeline[0])},
                                 {"pa_q", TelemetryValue(depths.pipeline[1])},
                                 {"pb_q", TelemetryValue(depths.pipeline[2])},
                                 {"pc_q", TelemetryValue(depths.pipeline[3])}};
  std::string summary = "Parent " + format_runtime_telemetry_stats(parent);
  // This list fixes the output order and also acts as a filter: entries under other component
  // names are left out.
  for (const char* component : {"Process0", "ProcessA", "ProcessB", "ProcessC"}) {
    const auto found = latest_worker_telemetry.find(component);
    // An empty record counts as not reported, which avoids a separator and name with nothing after
    // them.
    if (found == latest_worker_telemetry.end() || found->second.empty()) continue;
    summary += " || ";
    summary += component;
    summary += " ";
    summary += format_runtime_telemetry_stats(found->second);
  }
  return summary;
}

}  // namespace kestrovia
