#include "pulse_shape.h"

#include <cmath>

namespace pulse_video {

double pulse_waveform(double beat_phase) {
  // Distance to `centre` on the unit circle of phase, in (-0.5, 0.5].
  auto offset = [&](double centre) {
    const double d = beat_phase - centre;
    return d - std::floor(d + 0.5);
  };
  const double s = offset(0.0);
  const double systolic_width = s < 0 ? 0.11 : 0.22;
  const double systolic = std::exp(-0.5 * (s / systolic_width) * (s / systolic_width));
  const double d = offset(0.4) / 0.06;
  const double dicrotic = 0.4 * std::exp(-0.5 * d * d);
  return systolic + dicrotic - 0.4673984;
}

}  // namespace pulse_video
