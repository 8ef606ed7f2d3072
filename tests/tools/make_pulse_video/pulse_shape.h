// The beat waveform of the synthetic pulse, shared by the face-video fixture and the
// measure tests that need a pulse of realistic shape.
#pragma once

namespace pulse_video {

// One beat per unit of phase, as a photoplethysmogram of facial skin shows it: the systolic
// peak at phase 0 (a steep rise, a slower fall), the dicrotic notch near phase 0.29 and the
// smaller dicrotic wave at 0.4. Trough to peak about 1, averaging zero over a beat. Its
// fundamental has an amplitude of kPulseFundamental and its first harmonic 35% of that.
double pulse_waveform(double beat_phase);

inline constexpr double kPulseFundamental = 0.4454;

}  // namespace pulse_video
