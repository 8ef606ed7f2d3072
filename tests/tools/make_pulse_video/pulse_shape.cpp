#include "pulse_shape.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace pulse_video {
namespace {

constexpr double kRiseWidth = 0.11;  // systolic rise and fall of the default beat, in beats
constexpr double kFallWidth = 0.22;
constexpr double kDicroticPhase = 0.4;
constexpr double kDicroticWidth = 0.06;

// Integral over one beat (phase offsets in [-0.5, 0.5]) of a gaussian half of width w.
double half_gaussian_area(double w) { return w * std::sqrt(std::numbers::pi / 2) * std::erf(0.5 / (w * std::sqrt(2.0))); }

double peaks(double beat_phase, const BeatShape& shape) {
  // Distance to `centre` on the unit circle of phase, in (-0.5, 0.5].
  auto offset = [&](double centre) {
    const double d = beat_phase - centre;
    return d - std::floor(d + 0.5);
  };
  const double s = offset(0.0);
  const double width = shape.systolic_width * (s < 0 ? kRiseWidth : kFallWidth);
  const double d = offset(kDicroticPhase) / kDicroticWidth;
  return std::exp(-0.5 * (s / width) * (s / width)) + shape.dicrotic_height * std::exp(-0.5 * d * d);
}

double mean_of_peaks(const BeatShape& shape) {
  return half_gaussian_area(shape.systolic_width * kRiseWidth) + half_gaussian_area(shape.systolic_width * kFallWidth) +
         shape.dicrotic_height * 2 * half_gaussian_area(kDicroticWidth);
}

}  // namespace

double pulse_waveform(double beat_phase, const BeatShape& shape) {
  return peaks(beat_phase, shape) - mean_of_peaks(shape);
}

double beat_harmonic(int k, const BeatShape& shape) {
  constexpr int kSteps = 2048;
  double re = 0, im = 0;
  for (int i = 0; i < kSteps; ++i) {
    const double phase = static_cast<double>(i) / kSteps;
    const double v = peaks(phase, shape);
    re += v * std::cos(2 * std::numbers::pi * k * phase);
    im += v * std::sin(2 * std::numbers::pi * k * phase);
  }
  return 2 * std::hypot(re, im) / kSteps;
}

BeatShape beat_shape_with_harmonic_ratio(double ratio) {
  if (!(ratio >= kLowestHarmonicRatio && ratio <= kHighestHarmonicRatio)) {
    throw std::invalid_argument("harmonic ratio must be in [0.24, 0.95]");
  }
  auto ratio_of = [](const BeatShape& s) { return beat_harmonic(2, s) / beat_harmonic(1, s); };
  const BeatShape standard;
  const bool sharper = ratio > ratio_of(standard);
  // The ratio rises with the dicrotic height and falls with the systolic width; bisect the
  // one that moves away from the default beat.
  double lo = sharper ? 0.35 : 0.0, hi = sharper ? standard.systolic_width : standard.dicrotic_height;
  BeatShape shape;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (sharper ? shape.systolic_width : shape.dicrotic_height) = mid;
    const bool too_high = ratio_of(shape) > ratio;
    if (too_high == sharper) lo = mid; else hi = mid;
  }
  return shape;
}

}  // namespace pulse_video
