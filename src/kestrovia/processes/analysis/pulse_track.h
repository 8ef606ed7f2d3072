// The analysis worker's pulse window and normalisation window, and the hold path that keeps
// the pulse window going when no usable face is seen.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

namespace kestrovia {

// A bounded series, newest value first; adding to a full window drops the oldest.
class SampleWindow {
 public:
  explicit SampleWindow(std::size_t capacity) : capacity_(capacity) {}
  void add(double value);
  std::size_t size() const { return values_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return values_.empty(); }
  double newest() const { return values_.front(); }
  double mean() const;
  std::vector<double> values() const { return {values_.begin(), values_.end()}; }

 private:
  std::size_t capacity_;
  std::deque<double> values_;
};

class PulseTrack {
 public:
  static constexpr double kPlaceholderPulse = 0.7;

  // jitter: the held value for the newest sample (that sample times a random factor in
  // [0.9, 1.1)). min_norm_samples: valid ratios needed before samples are normalised.
  PulseTrack(std::size_t ibi_winsize, std::size_t pulse_norm_size, std::function<double(double)> jitter);

  // A valid raw ratio: enters the normalisation window; once that holds at least
  // min_norm_samples values the sample is the ratio over their mean (+1e-9). Returns the sample
  // added to the pulse window.
  double add_valid(double raw_pulse, std::size_t min_norm_samples);

  // No usable face: the jittered newest sample (added to the pulse window), or the placeholder
  // 0.7 (added nowhere) while the pulse window is empty.
  double hold();

  const SampleWindow& ibi_win() const { return ibi_win_; }
  const SampleWindow& pulse_norm_win() const { return pulse_norm_win_; }

 private:
  SampleWindow ibi_win_;
  SampleWindow pulse_norm_win_;
  std::function<double(double)> jitter_;
};

}  // namespace kestrovia
