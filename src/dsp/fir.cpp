/*
 * Builds FIR taps by summing ideal impulse responses and tapering them. firwin rescales the
 * cutoffs to fractions of Nyquist, pairs them into pass bands, adds up the sinc response of each
 * band, multiplies by the chosen window and, if asked, normalises the gain. Input checks come
 * before the taps are computed.
 */
#include "dsp/fir.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "dsp/windows.h"

namespace dsp {
namespace {

// sin(pi x) / (pi x), 1 at 0 (computed as numpy's sinc does).
double sinc(double x) {
  // The tiny value used for 0 avoids 0 / 0; the quotient then rounds to 1.
  const double y = std::numbers::pi * (x == 0.0 ? 1.0e-20 : x);
  return std::sin(y) / y;
}

std::vector<double> window_of(FirWindow window, std::size_t n) {
  switch (window) {
    case FirWindow::hamming: return hamming(n, true);
    case FirWindow::hann: return hann(n, true);
    case FirWindow::blackman: return blackman(n, true);
    // boxcar leaves the switch and gets the all-ones window below.
    case FirWindow::boxcar: break;
  }
  return std::vector<double>(n, 1.0);
}

}  // namespace

std::vector<double> firwin(std::size_t numtaps, const std::vector<double>& cutoff_in, bool pass_zero,
                           std::optional<double> fs, FirWindow window, bool scale) {
  if (numtaps < 1) throw std::invalid_argument("firwin: numtaps must be at least 1");
  if (cutoff_in.empty()) throw std::invalid_argument("firwin: at least one cutoff frequency must be given");
  const double nyq = 0.5 * fs.value_or(2.0);
  std::vector<double> cutoff;
  for (double c : cutoff_in) cutoff.push_back(c / nyq);
  for (std::size_t i = 0; i < cutoff.size(); ++i) {
    // Written as a negated test so that NaN is rejected too.
    if (!(cutoff[i] > 0.0 && cutoff[i] < 1.0)) {
      throw std::invalid_argument(
          "firwin: invalid cutoff frequency: frequencies must be greater than 0 and less than fs/2");
    }
    if (i > 0 && !(cutoff[i] > cutoff[i - 1])) {
      throw std::invalid_argument("firwin: invalid cutoff frequencies: the frequencies must be strictly increasing");
    }
  }
  // Pass and stop bands alternate at each cutoff, so the parity of the count decides whether
  // Nyquist passes: one cutoff with pass_zero false gives true, a high-pass. Adding 0 and 1 for
  // the ends that pass keeps the number of edges even, so they pair up as (left, right).
  const bool pass_nyquist = (cutoff.size() % 2 == 1) != pass_zero;
  if (pass_nyquist && numtaps % 2 == 0) {
    throw std::invalid_argument(
        "firwin: a filter with an even number of coefficients must have zero response at the Nyquist frequency");
  }
  std::vector<double> edges;
  if (pass_zero) edges.push_back(0.0);
  edges.insert(edges.end(), cutoff.begin(), cutoff.end());
  if (pass_nyquist) edges.push_back(1.0);

  // Offsets from the centre of symmetry: 4 taps give -1.5, -0.5, 0.5, 1.5.
  const double alpha = 0.5 * static_cast<double>(numtaps - 1);
  std::vector<double> m(numtaps);
  for (std::size_t i = 0; i < numtaps; ++i) m[i] = static_cast<double>(i) - alpha;
  std::vector<double> h(numtaps, 0.0);
  for (std::size_t band = 0; band + 1 < edges.size(); band += 2) {
    const double left = edges[band];
    const double right = edges[band + 1];
    // A band is the low-pass up to right minus the low-pass up to left.
    for (std::size_t i = 0; i < numtaps; ++i) h[i] += right * sinc(right * m[i]);
    for (std::size_t i = 0; i < numtaps; ++i) h[i] -= left * sinc(left * m[i]);
  }
  const std::vector<double> w = window_of(window, numtaps);
  for (std::size_t i = 0; i < numtaps; ++i) h[i] *= w[i];
  if (scale) {
    const double left = edges[0];
    const double right = edges[1];
    const double f = left == 0.0 ? 0.0 : (right == 1.0 ? 1.0 : 0.5 * (left + right));
    double s = 0.0;
    // The taps are symmetric about m = 0, so the sine terms cancel and this sum is the whole gain
    // at f; edges 0.2 and 0.4 give f = 0.3.
    for (std::size_t i = 0; i < numtaps; ++i) s += h[i] * std::cos(std::numbers::pi * m[i] * f);
    for (double& v : h) v /= s;
  }
  return h;
}

}  // namespace dsp
