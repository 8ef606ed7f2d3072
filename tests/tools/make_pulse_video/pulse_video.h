// Synthetic face video whose skin carries a known pulse, for capture and analysis tests.
//
// The picture is the public-domain astronaut portrait shipped with Debian's python3-imageio,
// scaled so that the face (hairline to chin) is about 250 px tall in a 1280x720 frame (in
// proportion at other sizes). Inside the face the green channel of skin pixels is lowered by
// `amplitude` times the beat waveform of pulse_shape.h, so the green-to-red ratio pulses at
// the heart rate. Breathing modulates the beat interval (respiratory sinus arrhythmia), at
// one rate or following a schedule of breathing phases; an optional slow drift of the light
// changes the whole picture's brightness; gaussian noise and a slow head movement of a few
// pixels make the picture camera-like. Frames are drawn in parallel and written in order;
// each frame's noise has a seed of its own, so the video does not depend on the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pulse_shape.h"

namespace pulse_video {

// One phase of a breathing schedule: for `duration_sec` the face breathes `rate_bpm` times a
// minute and the heart rate swings by `rsa_depth` with each breath. A phase holds a whole
// number of breaths, so the heart rate is continuous from one phase to the next.
struct BreathingPhase {
  double duration_sec = 0.0;
  double rate_bpm = 0.0;
  double rsa_depth = 0.0;
};

// The machine's cores (at least 1), and the most jobs a video may be drawn with.
int default_jobs();
constexpr int kMaxJobs = 1024;

struct Options {
  std::string output;            // .avi path, written as Motion-JPEG
  double duration_sec = 20.0;
  double fps = 15.0;
  int width = 1280;
  int height = 720;
  double heart_rate_bpm = 72.0;
  double breathing_rate_bpm = 0.0;   // 0: no breathing modulation of the beat interval
  double rsa_depth = 0.08;           // fractional swing of the heart rate with breathing
  // Phases repeated from the start over the whole video, in place of breathing_rate_bpm and
  // rsa_depth (which then stay unused: a breathing rate as well is refused).
  std::vector<BreathingPhase> breathing_schedule;
  double amplitude = 0.01;           // fractional change of the skin's green channel at a beat
  BeatShape beat;                    // shape of each beat, and so its harmonic content
  double noise = 2.0;                // standard deviation of added pixel noise, grey levels
  double motion_px = 3.0;            // peak head movement, pixels at 1280x720
  double light_drift = 0.0;          // fractional swing of the light, one cycle in 50 s
  std::uint32_t seed = 1;
  std::string truth_csv;             // optional: one row per beat, "beat,time_s"
  // Threads drawing frames, 1 to kMaxJobs; the video is the same for every number.
  int jobs = default_jobs();
  // Called after each frame is written, with the frames written so far and all frames.
  std::function<void(int written, int frames)> progress;
};

struct Result {
  int frames = 0;
  std::vector<double> beat_times;    // seconds of each beat's waveform peak
};

// Default location of the portrait.
std::string default_portrait_path();

// Writes the video. Throws std::runtime_error when the portrait cannot be read or the
// video cannot be written, std::invalid_argument for options out of range.
Result write_video(const Options& options, const std::string& portrait_path = default_portrait_path());

}  // namespace pulse_video
