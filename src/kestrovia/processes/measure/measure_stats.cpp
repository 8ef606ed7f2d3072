/*
 * Turns the counts of one stretch of time and the measure step's current state into named
 * telemetry values. Counts become rates per second; queue depths pass through as given.
 */
#include "kestrovia/processes/measure/measure_run.h"

namespace kestrovia {

TelemetryStats measure_stats(double elapsed, long long inputs, long long outputs, long long ibi_updates,
                             long long rsa_updates, std::optional<std::int64_t> input_q,
                             std::optional<std::int64_t> output_q, const MeasureStep& step) {
  // 50 inputs in 2.0 s give 25.0. The baseline fill and target describe the dynamic window, not
  // the static baseline.
  return {{"input_fps", static_cast<double>(inputs) / elapsed},
          {"output_fps", static_cast<double>(outputs) / elapsed},
          {"ibi_fps", static_cast<double>(ibi_updates) / elapsed},
          {"rsa_fps", static_cast<double>(rsa_updates) / elapsed},
          {"input_q", input_q},
          {"output_q", output_q},
          {"rsa_fill", step.rsa_fill()},
          {"rsa_target", step.rsa_winsize()},
          {"baseline_fill", step.baseline_fill()},
          {"baseline_target", step.dynamic_baseline_winsize()},
          {"rsa_base", step.rsa_mag_base()},
          {"rsa_sd", step.rsa_mag_base_sd()}};
}

}  // namespace kestrovia
