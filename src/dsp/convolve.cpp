#include "dsp/convolve.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace dsp {
namespace {

// First index into the full result, and count, for the mode.
struct Range {
  std::size_t first;
  std::size_t count;
};

Range range_of(std::size_t n1, std::size_t n2, ConvMode mode) {
  const std::size_t full = n1 + n2 - 1;
  switch (mode) {
    case ConvMode::full: return {0, full};
    case ConvMode::same: return {(full - n1) / 2, n1};
    case ConvMode::valid: return {std::min(n1, n2) - 1, std::max(n1, n2) - std::min(n1, n2) + 1};
  }
  return {0, full};
}

void check(std::span<const double> in1, std::span<const double> in2, const char* who) {
  if (in1.empty() || in2.empty()) throw std::invalid_argument(std::string(who) + ": inputs must not be empty");
}

}  // namespace

std::vector<double> convolve(std::span<const double> in1, std::span<const double> in2, ConvMode mode) {
  check(in1, in2, "convolve");
  const std::size_t n1 = in1.size();
  const std::size_t n2 = in2.size();
  const Range r = range_of(n1, n2, mode);
  std::vector<double> out(r.count, 0.0);
  for (std::size_t o = 0; o < r.count; ++o) {
    const std::size_t i = r.first + o;
    // j runs over in1 indices with 0 <= i - j < n2.
    const std::size_t j_lo = i >= n2 - 1 ? i - (n2 - 1) : 0;
    const std::size_t j_hi = std::min(i, n1 - 1);
    // Four running sums, so that the products of a long kernel overlap in the pipeline.
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = j_lo;
    for (; j + 3 <= j_hi; j += 4) {
      for (std::size_t m = 0; m < 4; ++m) acc[m] += in1[j + m] * in2[i - j - m];
    }
    for (; j <= j_hi; ++j) acc[0] += in1[j] * in2[i - j];
    out[o] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }
  return out;
}

std::vector<double> correlate(std::span<const double> in1, std::span<const double> in2, ConvMode mode) {
  check(in1, in2, "correlate");
  const std::vector<double> reversed(in2.rbegin(), in2.rend());
  return convolve(in1, reversed, mode);
}

}  // namespace dsp
