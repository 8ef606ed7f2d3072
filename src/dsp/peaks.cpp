/*
 * Finds local maxima and narrows them down by height, spacing and prominence. find_peaks collects
 * the candidates as increasing sample indices, and each requested condition then shrinks that list
 * in turn, keeping its order. Prominence is measured on the full signal, so peaks dropped earlier
 * still bound the walk of those that remain.
 */
#include "dsp/peaks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace dsp {
namespace {

std::vector<std::size_t> local_maxima(std::span<const double> x) {
  std::vector<std::size_t> peaks;
  if (x.size() < 3) return peaks;
  const std::size_t last = x.size() - 1;
  std::size_t i = 1;
  while (i < last) {
    if (x[i - 1] < x[i]) {
      // Walk across a flat top. In {0, 2, 2, 1} i = 1 and ahead = 3, which gives index (1 + 3 - 1)
      // / 2 = 1. A plateau that runs into the last sample is not followed by a fall and gives no
      // peak.
      std::size_t ahead = i + 1;
      while (ahead < last && x[ahead] == x[i]) ++ahead;
      if (x[ahead] < x[i]) {
        peaks.push_back((i + ahead - 1) / 2);
        // The sample at ahead is lower than the one before it, so it cannot start a peak and the
        // increment below may skip it.
        i = ahead;
      }
    }
    ++i;
  }
  return peaks;
}

// keep receives the position in the list, not the sample index stored there.
template <typename Keep>
void retain(std::vector<std::size_t>& peaks, Keep keep) {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n < peaks.size(); ++n) {
    if (keep(n)) out.push_back(peaks[n]);
  }
  peaks = std::move(out);
}

// Both bounds are inclusive, and an unset bound does not restrict.
bool within(double v, const std::optional<double>& lo, const std::optional<double>& hi) {
  return (!lo || *lo <= v) && (!hi || v <= *hi);
}

}  // namespace

Prominences peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks,
                             std::optional<std::size_t> wlen) {
  Prominences out;
  for (std::size_t peak : peaks) {
    if (peak >= x.size()) {
      throw std::invalid_argument("peak_prominences: peak " + std::to_string(peak) + " is not a valid index for x");
    }
    std::size_t i_min = 0;
    std::size_t i_max = x.size() - 1;
    if (wlen && *wlen >= 2) {
      // The window is symmetric about the peak, so wlen 4 and 5 both reach 2 samples to each side,
      // clipped to the signal.
      const std::size_t half = *wlen / 2;
      i_min = peak >= half ? peak - half : 0;
      i_max = std::min(peak + half, i_max);
    }
    std::size_t left_base = peak;
    double left_min = x[peak];
    // Starting at peak + 1 with the decrement in the test visits the peak first and stops after
    // i_min without using a wrapped index, even when i_min is 0. Equal heights do not stop the
    // walk.
    for (std::size_t i = peak + 1; i-- > i_min && x[i] <= x[peak];) {
      // The strict comparison keeps the lowest sample nearest the peak when several are equal.
      if (x[i] < left_min) {
        left_min = x[i];
        left_base = i;
      }
    }
    std::size_t right_base = peak;
    double right_min = x[peak];
    for (std::size_t i = peak; i <= i_max && x[i] <= x[peak]; ++i) {
      if (x[i] < right_min) {
        right_min = x[i];
        right_base = i;
      }
    }
    // For {0, 3, 1, 5} and peak 1 the minima are 0 on the left and 1 on the right, so the
    // prominence is 3 - 1 = 2.
    out.prominences.push_back(x[peak] - std::max(left_min, right_min));
    out.left_bases.push_back(left_base);
    out.right_bases.push_back(right_base);
  }
  return out;
}

Peaks find_peaks(std::span<const double> x, const PeakOptions& options) {
  if (options.distance && !(*options.distance >= 1.0)) {
    throw std::invalid_argument("find_peaks: distance must be greater or equal to 1");
  }
  Peaks result;
  std::vector<std::size_t>& peaks = result.peaks;
  peaks = local_maxima(x);

  if (options.height_min || options.height_max) {
    const std::vector<std::size_t> all = peaks;
    retain(peaks, [&](std::size_t n) { return within(x[all[n]], options.height_min, options.height_max); });
  }

  if (options.distance && peaks.size() > 1) {
    const double distance = std::ceil(*options.distance);
    std::vector<std::size_t> by_height(peaks.size());
    std::iota(by_height.begin(), by_height.end(), 0);
    // Sorted upwards but read from the back; stability is what puts the later of two equal heights
    // first.
    std::stable_sort(by_height.begin(), by_height.end(),
                     [&](std::size_t l, std::size_t r) { return x[peaks[l]] < x[peaks[r]]; });
    std::vector<bool> keep(peaks.size(), true);
    for (std::size_t rank = by_height.size(); rank-- > 0;) {
      const std::size_t j = by_height[rank];
      // A dropped peak removes no others. With distance 3 and peaks at 10, 12, 14 of falling
      // height, 10 drops 12, and 14 stays.
      if (!keep[j]) continue;
      for (std::size_t k = j; k-- > 0 && static_cast<double>(peaks[j] - peaks[k]) < distance;) keep[k] = false;
      for (std::size_t k = j + 1; k < peaks.size() && static_cast<double>(peaks[k] - peaks[j]) < distance; ++k) {
        keep[k] = false;
      }
    }
    retain(peaks, [&](std::size_t n) { return keep[n]; });
  }

  if (options.prominence_min || options.prominence_max) {
    const Prominences p = peak_prominences(x, peaks, options.wlen);
    std::vector<std::size_t> kept;
    for (std::size_t n = 0; n < peaks.size(); ++n) {
      // Peaks and their prominence data are appended together, so the four result lists stay
      // aligned.
      if (!within(p.prominences[n], options.prominence_min, options.prominence_max)) continue;
      kept.push_back(peaks[n]);
      result.prominences.push_back(p.prominences[n]);
      result.left_bases.push_back(p.left_bases[n]);
      result.right_bases.push_back(p.right_bases[n]);
    }
    peaks = std::move(kept);
  }
  return result;
}

}  // namespace dsp
