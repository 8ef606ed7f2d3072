// Cosine-sum windows with scipy.signal.windows' numerics.
#pragma once

#include <cstddef>
#include <vector>

namespace dsp {

// sym = true: symmetric window (filter design, tapers); sym = false: periodic window
// (spectral analysis), the first m values of the symmetric window of m + 1 points.
// m = 0 gives an empty window, m = 1 a single 1.
std::vector<double> blackman(std::size_t m, bool sym = true);
std::vector<double> hann(std::size_t m, bool sym = true);
std::vector<double> hamming(std::size_t m, bool sym = true);

}  // namespace dsp
