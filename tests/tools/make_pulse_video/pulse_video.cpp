#include "pulse_video.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "made_in_order.h"
#include "mjpeg_avi_writer.h"

namespace pulse_video {
namespace {

// Face geometry of the portrait (512x512): centre and half-axes of the ellipse from the
// hairline to the chin, and its height.
constexpr double kFaceCentreX = 226.0;
constexpr double kFaceCentreY = 122.0;
constexpr double kFaceHalfWidth = 52.0;
constexpr double kFaceHalfHeight = 62.0;
constexpr double kFaceHeightAt720 = 250.0;

// Where the face centre lands in the frame, as fractions of width and height; high enough
// that the portrait covers the top of the frame.
constexpr double kFramePlaceX = 0.5;
constexpr double kFramePlaceY = 0.34;

constexpr double kLightDriftPeriodSec = 50.0;

// About the picture quality (and size) of FFmpeg's Motion-JPEG encoder at OpenCV's defaults.
constexpr int kJpegQuality = 80;

void check(const Options& o) {
  auto bad = [](const std::string& what) { throw std::invalid_argument(what); };
  if (o.output.empty()) bad("an output path is required");
  if (!(o.duration_sec > 0)) bad("duration must be positive");
  if (!(o.fps > 0 && o.fps <= 120)) bad("fps must be in (0, 120]");
  if (o.width < 64 || o.height < 64 || o.width % 2 || o.height % 2) bad("size must be even and at least 64x64");
  if (!(o.heart_rate_bpm >= 30 && o.heart_rate_bpm <= 240)) bad("heart rate must be in [30, 240] bpm");
  if (!(o.breathing_rate_bpm >= 0 && o.breathing_rate_bpm <= 60)) bad("breathing rate must be in [0, 60] per minute");
  if (!(o.rsa_depth >= 0 && o.rsa_depth < 0.5)) bad("rsa depth must be in [0, 0.5)");
  if (!o.breathing_schedule.empty() && o.breathing_rate_bpm > 0) {
    bad("give a breathing rate or a breathing schedule, not both");
  }
  for (const BreathingPhase& p : o.breathing_schedule) {
    if (!(p.duration_sec > 0)) bad("a breathing phase must last a positive time");
    if (!(p.rate_bpm > 0 && p.rate_bpm <= 60)) bad("a breathing phase's rate must be in (0, 60] per minute");
    if (!(p.rsa_depth >= 0 && p.rsa_depth < 0.5)) bad("a breathing phase's rsa depth must be in [0, 0.5)");
    const double breaths = p.duration_sec * p.rate_bpm / 60.0;
    if (std::fabs(breaths - std::round(breaths)) > 1e-6) {
      bad("a breathing phase must hold a whole number of breaths (seconds x rate / 60)");
    }
  }
  if (!(o.amplitude >= 0 && o.amplitude < 0.5)) bad("amplitude must be in [0, 0.5)");
  if (!(o.noise >= 0)) bad("noise must not be negative");
  if (!(o.motion_px >= 0)) bad("motion must not be negative");
  if (!(o.light_drift >= 0 && o.light_drift < 0.5)) bad("light drift must be in [0, 0.5)");
  if (o.jobs < 1 || o.jobs > kMaxJobs) bad("jobs must be in [1, " + std::to_string(kMaxJobs) + "]");
}

// The portrait scaled and placed in a frame of the requested size, and the green of its
// facial skin alone (the green channel times the skin mask, 1.0 on facial skin and 0.0
// elsewhere; blue and red 0) in the same geometry.
struct Scene {
  cv::Mat picture;     // CV_32FC3, BGR
  cv::Mat skin_green;  // CV_32FC3
};

Scene build_scene(const Options& o, const std::string& portrait_path) {
  cv::Mat portrait = cv::imread(portrait_path, cv::IMREAD_COLOR);
  if (portrait.empty()) throw std::runtime_error("make_pulse_video: cannot read portrait " + portrait_path);

  cv::Mat mask(portrait.size(), CV_8UC1, cv::Scalar(0));
  cv::ellipse(mask, cv::Point2d(kFaceCentreX, kFaceCentreY), cv::Size2d(kFaceHalfWidth, kFaceHalfHeight), 0, 0,
              360, cv::Scalar(255), cv::FILLED);
  cv::Mat ycrcb;
  cv::cvtColor(portrait, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::Mat skin_colour;
  cv::inRange(ycrcb, cv::Scalar(40, 135, 80), cv::Scalar(240, 180, 130), skin_colour);
  mask &= skin_colour;

  const double scale = kFaceHeightAt720 * (o.height / 720.0) / (2.0 * kFaceHalfHeight);
  // Affine map portrait -> frame: scale, then move the face centre to its place.
  const double tx = kFramePlaceX * o.width - scale * kFaceCentreX;
  const double ty = kFramePlaceY * o.height - scale * kFaceCentreY;
  cv::Mat place = (cv::Mat_<double>(2, 3) << scale, 0, tx, 0, scale, ty);

  Scene scene;
  cv::Mat picture8;
  cv::warpAffine(portrait, picture8, place, cv::Size(o.width, o.height), cv::INTER_AREA, cv::BORDER_REFLECT_101);
  picture8.convertTo(scene.picture, CV_32FC3);
  cv::Mat skin8;
  cv::warpAffine(mask, skin8, place, cv::Size(o.width, o.height), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  cv::Mat skin;
  skin8.convertTo(skin, CV_32FC1, 1.0 / 255.0);
  std::vector<cv::Mat> channels;
  cv::split(scene.picture, channels);
  const cv::Mat none = cv::Mat::zeros(skin.size(), CV_32FC1);
  cv::merge(std::vector<cv::Mat>{none, channels[1].mul(skin), none}, scene.skin_green);
  return scene;
}

// The heart rate's fractional swing with breathing at time t: the sine of the breathing
// phase times the depth, from one rate or from the schedule repeated over time.
double breathing_swing(const Options& o, double t) {
  const double two_pi = 2.0 * std::numbers::pi;
  if (o.breathing_schedule.empty()) {
    return o.breathing_rate_bpm > 0 ? o.rsa_depth * std::sin(two_pi * o.breathing_rate_bpm / 60.0 * t) : 0.0;
  }
  double period = 0.0;
  for (const BreathingPhase& p : o.breathing_schedule) period += p.duration_sec;
  double into = std::fmod(t, period);
  for (const BreathingPhase& p : o.breathing_schedule) {
    if (into < p.duration_sec) return p.rsa_depth * std::sin(two_pi * p.rate_bpm / 60.0 * into);
    into -= p.duration_sec;
  }
  return 0.0;  // t at the very end of a period (rounding): the start of the next breath
}

// What every frame depends on besides the scene, fixed before any frame is drawn so that
// frames can be drawn in any order: the beat waveform at each frame, and the beat peaks.
struct Timeline {
  std::vector<double> waveform;
  std::vector<double> beat_times;
};

// The beat phase integrates the instantaneous heart rate, which breathing modulates. Beat
// peaks are found on a fine time grid so the truth is exact to well under a frame.
Timeline beat_timeline(const Options& o) {
  const int frames = static_cast<int>(std::lround(o.duration_sec * o.fps));
  const double dt = 1.0 / o.fps;
  auto rate_hz = [&](double t) { return o.heart_rate_bpm * (1.0 + breathing_swing(o, t)) / 60.0; };
  constexpr int kSubsteps = 50;

  Timeline timeline;
  timeline.beat_times.push_back(0.0);
  double phase = 0.0;
  for (int i = 0; i < frames; ++i) {
    const double t = i * dt;
    timeline.waveform.push_back(pulse_waveform(phase, o.beat));
    for (int s = 0; s < kSubsteps; ++s) {
      const double ts = t + (s + 0.5) * dt / kSubsteps;
      const double before = phase;
      phase += rate_hz(ts) * dt / kSubsteps;
      if (std::floor(phase) > std::floor(before)) {
        // Crossing a whole phase is a beat peak; interpolate inside the substep.
        const double frac = (std::floor(phase) - before) / (phase - before);
        timeline.beat_times.push_back(t + (s + frac) * dt / kSubsteps);
      }
    }
  }
  return timeline;
}

// The noise stream of frame i: its own seed, so a frame's noise does not depend on which
// frames were drawn before it (splitmix64 of the video's seed and the frame index).
cv::RNG frame_rng(std::uint32_t seed, int i) {
  std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32 | static_cast<std::uint32_t>(i)) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return cv::RNG(z ^ (z >> 31));
}

// Working images of one thread, kept from frame to frame: allocating them anew for each
// frame costs more in page faults than the drawing.
struct FrameImages {
  cv::Mat frame, noise, moved, out8;
};

// Frame i (8-bit BGR) with the skin's green lowered by the beat waveform w; valid until the
// thread draws its next frame.
const cv::Mat& draw_frame(const Scene& scene, const Options& o, int i, double w) {
  thread_local FrameImages images;
  const double t = i / o.fps;
  const double two_pi = 2.0 * std::numbers::pi;

  // Green of skin pixels goes down by amplitude * w (blood absorbs green at systole).
  cv::Mat& frame = images.frame;
  cv::scaleAdd(scene.skin_green, -o.amplitude * w, scene.picture, frame);
  if (o.light_drift > 0) frame *= 1.0 + o.light_drift * std::sin(two_pi * t / kLightDriftPeriodSec);

  if (o.noise > 0) {
    images.noise.create(frame.size(), CV_32FC3);
    frame_rng(o.seed, i).fill(images.noise, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(o.noise));
    frame += images.noise;
  }

  const double motion = o.motion_px * (o.height / 720.0);
  const double dx = motion * std::sin(two_pi * 0.11 * t);
  const double dy = 0.6 * motion * std::sin(two_pi * 0.07 * t + 1.0);
  cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(frame, images.moved, shift, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  images.moved.convertTo(images.out8, CV_8UC3);
  return images.out8;
}

std::vector<unsigned char> jpeg(const cv::Mat& frame) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) {
    throw std::runtime_error("make_pulse_video: cannot encode a frame");
  }
  return bytes;
}

}  // namespace

int default_jobs() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::string default_portrait_path() {
  return "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";
}

Result write_video(const Options& o, const std::string& portrait_path) {
  check(o);
  const Scene scene = build_scene(o, portrait_path);

  MjpegAviWriter writer(o.output, o.width, o.height, o.fps);
  const Timeline timeline = beat_timeline(o);
  const int frames = static_cast<int>(timeline.waveform.size());
  // Frames are drawn and encoded side by side, and written in order.
  make_in_order(
      frames, o.jobs, [&](int i) { return jpeg(draw_frame(scene, o, i, timeline.waveform[i])); },
      [&](int i, const std::vector<unsigned char>& frame) {
        writer.write(frame);
        if (o.progress) o.progress(i + 1, frames);
      });
  writer.finish();

  Result result;
  result.frames = frames;
  result.beat_times = timeline.beat_times;
  if (!o.truth_csv.empty()) {
    std::ofstream truth(o.truth_csv);
    if (!truth) throw std::runtime_error("make_pulse_video: cannot write " + o.truth_csv);
    truth << "beat,time_s\n";
    truth.precision(17);
    for (size_t k = 0; k < result.beat_times.size(); ++k) truth << k << ',' << result.beat_times[k] << '\n';
  }
  return result;
}

}  // namespace pulse_video
