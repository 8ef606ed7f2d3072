/*
 * Keeps a bounded window of pulse samples for the analysis worker. Valid ratios pass through a
 * second window whose mean normalises them, while hold() fills gaps from the newest sample and
 * leaves the normalisation window alone.
 */
#include "kestrovia/processes/analysis/pulse_track.h"

#include <numeric>
#include <utility>

namespace kestrovia {

void SampleWindow::add(double value) {
  values_.push_front(value);
  if (values_.size() > capacity_) {
    values_.pop_back();
  }
}

// Needs a window with values: an empty one gives 0.0 / 0, which is NaN.
double SampleWindow::mean() const {
  return std::accumulate(values_.begin(), values_.end(), 0.0) / static_cast<double>(values_.size());
}

PulseTrack::PulseTrack(std::size_t ibi_winsize, std::size_t pulse_norm_size, std::function<double(double)> jitter)
    : ibi_win_(ibi_winsize), pulse_norm_win_(pulse_norm_size), jitter_(std::move(jitter)) {}

double PulseTrack::add_valid(double raw_pulse, std::size_t min_norm_samples) {
  pulse_norm_win_.add(raw_pulse);
  double pulse = raw_pulse;
  if (pulse_norm_win_.size() >= min_norm_samples) {
    // The new ratio is already part of the mean: after 0.8 and 0.8, a raw 1.1 is divided by 0.9
    // and gives about 1.22.
    pulse = raw_pulse / (pulse_norm_win_.mean() + 1e-9);
  }
  ibi_win_.add(pulse);
  return pulse;
}

double PulseTrack::hold() {
  if (ibi_win_.empty()) {
    return kPlaceholderPulse;
  }
  const double pulse = jitter_(ibi_win_.newest());
  // The held value becomes the newest sample, so a second hold() jitters the already jittered one.
  ibi_win_.add(pulse);
  return pulse;
}

}  // namespace kestrovia
