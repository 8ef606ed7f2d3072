/*
 * Reads the system clock as seconds and turns such seconds back into a clock point, from which the
 * telemetry formatter makes the text.
 */
#include "kestrovia/processes/measure/stage_io.h"

namespace kestrovia {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string local_time_stamp(double wall) {
  const auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wall)));
  return telemetry_time_stamp(point);
}

}  // namespace kestrovia
