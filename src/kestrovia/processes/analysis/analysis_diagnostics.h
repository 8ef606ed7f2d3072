// Console diagnostics of the analysis frame loop: face-confidence averages, face lost and
// recovered, pulse diagnostics; and the counters of its runtime telemetry.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrovia {

// Local date and time to the millisecond ("2026-12-19 01:02:03.456") of a wall-clock time in
// seconds since the Unix epoch.
std::string diagnostic_timestamp(double unix_seconds);

// One-second averages of the face confidence and the raw detector score.
class ConfidenceAverager {
 public:
  // Returns the line payload (after "ts | ") when a second has passed since the last one.
  std::optional<std::string> add(double confidence, double raw_confidence, double now);

 private:
  bool started_ = false;
  double last_ = 0.0;
  std::vector<double> conf_buffer_;
  std::vector<double> raw_conf_buffer_;
};

// "FACE_LOST" / "FACE_RECOVERED" on a change of bad_face.
class FaceLostTracker {
 public:
  std::optional<std::string> update(bool bad_face, double confidence);

 private:
  bool prev_bad_face_ = false;
};

class PulseDiagnostics {
 public:
  // A single-face pass: its mask pixel count, confidence, skin means (NaN without skin pixels)
  // and final pulse sample.
  void add_single_face(long mask_pixels, double confidence, bool skin_empty, const cv::Vec3d& skin_means,
                       double pulse);
  // When interval has passed since the last check: the "PulseDiag" payload if a frame was
  // counted, and the accumulators restart. The first interval starts at start.
  std::optional<std::string> check(double now, double interval);
  void start(double now) { last_ = now; }

 private:
  long frames_ = 0;
  long empty_masks_ = 0;
  long flat_pulse_frames_ = 0;
  double pulse_sum_ = 0.0;
  double b_sum_ = 0.0;
  double g_sum_ = 0.0;
  double r_sum_ = 0.0;
  long mask_pixels_sum_ = 0;
  double face_conf_sum_ = 0.0;
  double last_ = 0.0;
};

// Reports a recurring failure at most once per interval, with the count since the last report.
class ErrorReporter {
 public:
  ErrorReporter(std::string prefix, double interval) : prefix_(std::move(prefix)), interval_(interval) {}
  // The line to print for this failure, or nullopt while the interval has not passed.
  std::optional<std::string> failure(const std::string& what, double now);
  long total() const { return total_; }

 private:
  std::string prefix_;
  double interval_;
  long total_ = 0;
  long since_report_ = 0;
  bool reported_ = false;
  double last_report_ = 0.0;
};

struct TelemetryCounts {
  long frames_in = 0;
  long face_hits = 0;
  long face_misses = 0;
  long outputs = 0;
};

// The "ProcessA" statistics of one period, in their order.
struct ProcessAStats {
  double input_fps;
  double output_fps;
  double face_hit_rate;
  double face_miss_rate;
  std::optional<long long> input_q;
  std::optional<long long> output_q;
  long long ibi_fill;
  long long ibi_target;
};

// Counter over seconds; NaN for a period that is not positive.
ProcessAStats process_a_stats(const TelemetryCounts& counts, double elapsed, std::optional<long long> input_q,
                              std::optional<long long> output_q, long long ibi_fill, long long ibi_target);

}  // namespace kestrovia
