/*
 * Turns per-frame analysis measurements into occasional log lines and rates. The averager, the
 * pulse diagnostics and the error reporter collect between reports and return a line only when
 * their interval has passed; the face tracker returns one only when the state changes. An empty
 * optional means there is nothing to log. Callers supply the time, so the `now` values given to
 * one object must come from the same clock.
 */
#include "kestrovia/processes/analysis/analysis_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <numeric>

#include "textform/textform.h"

namespace kestrovia {

std::string diagnostic_timestamp(double unix_seconds) {
  const double whole = std::floor(unix_seconds);
  const auto t = static_cast<std::time_t>(whole);
  // The fraction is cut, not rounded: .3456 gives 345. The cap matters for a tiny negative time
  // such as -1e-20, where subtracting the floor of -1 rounds to exactly 1.0 and would give 1000.
  const int millis = std::min(999, static_cast<int>((unix_seconds - whole) * 1000.0));
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns the length without the terminator, so the milliseconds overwrite it and
  // continue the text.
  std::snprintf(text + n, sizeof text - n, ".%03d", millis);
  return text;
}

std::optional<std::string> ConfidenceAverager::add(double confidence, double raw_confidence, double now) {
  // The first sample starts the window, so it never produces a line itself.
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  conf_buffer_.push_back(confidence);
  raw_conf_buffer_.push_back(raw_confidence);
  // The sample that closes a window is part of its average: calls at 10.0, 10.4 and 11.0 give one
  // line at 11.0 over three samples. Since a sample was just stored, the mean never divides by
  // zero.
  if (now - last_ < 1.0) {
    return std::nullopt;
  }
  const auto mean = [](const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  };
  std::string line = "face_confidence: " + textform::fixed(mean(conf_buffer_), 3) +
                     " | raw_face_score: " + textform::fixed(mean(raw_conf_buffer_), 3);
  conf_buffer_.clear();
  raw_conf_buffer_.clear();
  last_ = now;
  return line;
}

std::optional<std::string> FaceLostTracker::update(bool bad_face, double confidence) {
  std::optional<std::string> line;
  // Only a change from the previous call yields a line, so a long loss is logged once at its start
  // and once at its end.
  if (bad_face && !prev_bad_face_) {
    line = "FACE_LOST: confidence=" + (std::isfinite(confidence) ? textform::fixed(confidence, 3) : "n/a");
  } else if (!bad_face && prev_bad_face_) {
    line = "FACE_RECOVERED";
  }
  prev_bad_face_ = bad_face;
  return line;
}

void PulseDiagnostics::add_single_face(long mask_pixels, double confidence, bool skin_empty,
                                       const cv::Vec3d& skin_means, double pulse) {
  ++frames_;
  mask_pixels_sum_ += mask_pixels;
  face_conf_sum_ += confidence;
  // A frame without skin pixels has no usable colour means, so it is counted apart and check
  // leaves it out of the colour averages.
  if (skin_empty) {
    ++empty_masks_;
  } else {
    b_sum_ += skin_means[0];
    g_sum_ += skin_means[1];
    r_sum_ += skin_means[2];
  }
  // One NaN would spoil the sum until the next reset.
  if (std::isfinite(pulse)) {
    pulse_sum_ += pulse;
    if (std::abs(pulse - 1.0) < 1e-6) {
      ++flat_pulse_frames_;
    }
  }
}

std::optional<std::string> PulseDiagnostics::check(double now, double interval) {
  if (now - last_ < interval) {
    return std::nullopt;
  }
  std::optional<std::string> line;
  if (frames_ > 0) {
    const auto frames = static_cast<double>(frames_);
    // With 10 frames of which 4 had empty masks, colours are divided by 6. The floor of 1 avoids
    // dividing by zero when every mask was empty, and the colours then read 0.
    const auto valid_frames = static_cast<double>(std::max(frames_ - empty_masks_, 1L));
    line = "PulseDiag | frames=" + std::to_string(frames_) + " avg_pulse=" + textform::fixed(pulse_sum_ / frames, 6) +
           " avg_b=" + textform::fixed(b_sum_ / valid_frames, 3) + " avg_g=" + textform::fixed(g_sum_ / valid_frames, 3) +
           " avg_r=" + textform::fixed(r_sum_ / valid_frames, 3) +
           " avg_mask_px=" + textform::fixed(static_cast<double>(mask_pixels_sum_) / frames, 1) +
           " empty_masks=" + std::to_string(empty_masks_) + " flat_pulse_frames=" + std::to_string(flat_pulse_frames_) +
           " avg_face_conf=" + textform::fixed(face_conf_sum_ / frames, 3);
  }
  *this = PulseDiagnostics();
  // Must follow the reset, which replaces last_ along with the sums. The interval restarts even
  // when no frames came and no line is made.
  last_ = now;
  return line;
}

std::optional<std::string> ErrorReporter::failure(const std::string& what, double now) {
  ++total_;
  ++since_report_;
  // The first failure is reported at once. From zeroed counters and an interval of 5, failures at
  // 0, 1, 2 and 6 report at 0 (1 since, 1 in all) and at 6 (3 since, 4 in all).
  if (reported_ && now - last_report_ < interval_) {
    return std::nullopt;
  }
  std::string line = prefix_ + " (" + std::to_string(since_report_) + " since last report, " + std::to_string(total_) +
                     " in all): " + what;
  reported_ = true;
  last_report_ = now;
  since_report_ = 0;
  return line;
}

ProcessAStats process_a_stats(const TelemetryCounts& counts, double elapsed, std::optional<long long> input_q,
                              std::optional<long long> output_q, long long ibi_fill, long long ibi_target) {
  const auto rate = [elapsed](long count) {
    // A count of 150 over an elapsed 5 gives 30; a zero or negative span gives NaN, which marks
    // the rate as unknown rather than zero.
    return elapsed > 0 ? static_cast<double>(count) / elapsed : std::numeric_limits<double>::quiet_NaN();
  };
  return {rate(counts.frames_in), rate(counts.outputs), rate(counts.face_hits), rate(counts.face_misses),
          input_q, output_q, ibi_fill, ibi_target};
}

}  // namespace kestrovia
