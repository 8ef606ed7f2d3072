// The beat waveform of the synthetic pulse, shared by the face-video fixture and the
// measure tests that need a pulse of realistic shape.
#pragma once

namespace pulse_video {

// Shape of one beat: the width of the systolic peak (1 = the default beat's) and the
// height of the dicrotic wave relative to the systolic peak.
struct BeatShape {
  double systolic_width = 1.0;
  double dicrotic_height = 0.4;
};

// The beat whose 2nd/1st harmonic amplitude ratio is `ratio`, in [kLowestHarmonicRatio,
// kHighestHarmonicRatio]: below the default beat's ratio the dicrotic wave is lowered, above
// it the systolic peak is narrowed (a sharper peak carries more harmonic). Throws
// std::invalid_argument outside that range.
BeatShape beat_shape_with_harmonic_ratio(double ratio);
inline constexpr double kLowestHarmonicRatio = 0.24;
inline constexpr double kHighestHarmonicRatio = 0.95;

// Amplitude of harmonic `k` of the beat (1: the fundamental).
double beat_harmonic(int k, const BeatShape& shape = {});

// One beat per unit of phase, as a photoplethysmogram of facial skin shows it: the systolic
// peak at phase 0 (a steep rise, a slower fall), the dicrotic notch near phase 0.29 and the
// smaller dicrotic wave at 0.4. Trough to peak about 1, averaging zero over a beat. The
// default beat's fundamental has an amplitude of kPulseFundamental and its first harmonic
// 35% of that.
double pulse_waveform(double beat_phase, const BeatShape& shape = {});

inline constexpr double kPulseFundamental = 0.4454;

}  // namespace pulse_video
