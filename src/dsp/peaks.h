// Peak finding with scipy.signal.find_peaks' semantics (height, distance, prominence).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace dsp {

struct PeakOptions {
  std::optional<double> height_min;  // keep peaks with height_min <= x[peak]
  std::optional<double> height_max;  // ... and x[peak] <= height_max
  std::optional<double> distance;    // minimum distance in samples (>= 1; rounded up)
  std::optional<double> prominence_min;
  std::optional<double> prominence_max;
  std::optional<std::size_t> wlen;   // window length for the prominence bases (>= 2 applies)
};

struct Peaks {
  std::vector<std::size_t> peaks;  // indices, increasing
  // Filled when a prominence condition is given, one entry per kept peak:
  std::vector<double> prominences;
  std::vector<std::size_t> left_bases;
  std::vector<std::size_t> right_bases;
};

// Local maxima of x (a flat top counts once, at its middle sample rounded down; the first
// and last samples never count), then the height condition, then the distance condition
// (higher peaks first; among equal heights the later one first), then the prominence
// condition. Throws std::invalid_argument for a distance below 1.
Peaks find_peaks(std::span<const double> x, const PeakOptions& options = {});

struct Prominences {
  std::vector<double> prominences;
  std::vector<std::size_t> left_bases;
  std::vector<std::size_t> right_bases;
};

// Prominence of each peak: its height minus the higher of the lowest samples met walking
// left and right until a higher sample or the end (or the wlen window) is reached.
// Throws std::invalid_argument for a peak index outside x.
Prominences peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks,
                             std::optional<std::size_t> wlen = std::nullopt);

}  // namespace dsp
