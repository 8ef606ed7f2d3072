/*
 * Filters whole signals with recursive filters given as b and a or as second-order sections,
 * either once forward or forward and backward for zero phase shift. The lfilter and sosfilt
 * overloads set up a state, and run_df2t or run_sos advances it in place sample by sample.
 * filtfilt and sosfiltfilt extend the signal at both ends, start each pass from a scaled steady
 * state and cut the extension off again. State lives only in arguments and results, so a caller
 * that filters in blocks must carry it along.
 */
#include "dsp/filter.h"

#include <algorithm>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace dsp {
namespace {

// Holds a[0] == 1 and equal lengths of b and a. run_df2t depends on both without checking them.
struct Normalised {
  std::vector<double> b;
  std::vector<double> a;
};

// b and a divided by a[0], both padded with zeros to the same length.
Normalised normalise(std::span<const double> b, std::span<const double> a, const char* who) {
  if (b.empty() || a.empty()) {
    throw std::invalid_argument(std::string(who) + ": filter coefficients b and a must not be empty");
  }
  if (a[0] == 0.0) throw std::invalid_argument(std::string(who) + ": filter coefficient a[0] must not be 0");
  const std::size_t n = std::max(a.size(), b.size());
  Normalised out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < b.size(); ++i) out.b[i] = b[i] / a[0];
  for (std::size_t i = 0; i < a.size(); ++i) out.a[i] = a[i] / a[0];
  return out;
}

// Direct form II transposed over x, updating the state z in place.
std::vector<double> run_df2t(const Normalised& f, std::span<const double> x, std::vector<double>& z) {
  const std::size_t n = f.b.size();
  std::vector<double> y(x.size());
  // With one coefficient there is no memory: z is empty, and the access to z[n - 2] below would be
  // out of range.
  if (n == 1) {
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * f.b[0];
    return y;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    const double yi = z[0] + f.b[0] * xi;
    // The update runs upwards so that z[j + 1] still holds the value from the previous sample when
    // it is read. The last state has no successor and is set separately.
    for (std::size_t j = 0; j + 2 < n; ++j) z[j] = z[j + 1] + xi * f.b[j + 1] - yi * f.a[j + 1];
    z[n - 2] = xi * f.b[n - 1] - yi * f.a[n - 1];
    y[i] = yi;
  }
  return y;
}

// run_sos does not read the leading denominator coefficient, so a section with another value has
// to be refused rather than rescaled.
void check_sos(const Sos& sos, const char* who) {
  if (sos.empty()) throw std::invalid_argument(std::string(who) + ": sos must hold at least one section");
  for (const SosSection& s : sos) {
    if (s[3] != 1.0) throw std::invalid_argument(std::string(who) + ": sos[:, 3] should be all ones");
  }
}

// Takes one sample through the sections in turn, the output of one being the input of the next. z
// needs one entry per section.
std::vector<double> run_sos(const Sos& sos, std::span<const double> x, SosState& z) {
  std::vector<double> y(x.begin(), x.end());
  for (double& v : y) {
    double cur = v;
    for (std::size_t s = 0; s < sos.size(); ++s) {
      const SosSection& c = sos[s];
      const double out = c[0] * cur + z[s][0];
      // This must come before the update of z[s][1], whose old value it uses.
      z[s][0] = c[1] * cur - c[4] * out + z[s][1];
      z[s][1] = c[2] * cur - c[5] * out;
      cur = out;
    }
    v = cur;
  }
  return y;
}

// x extended by an odd reflection of n samples at each end.
std::vector<double> odd_extend(std::span<const double> x, std::size_t n) {
  std::vector<double> ext;
  ext.reserve(x.size() + 2 * n);
  const double first = x.front();
  const double last = x.back();
  // Reflecting about the end value avoids a jump in level at the join. For x = {1, 2, 4} and n = 2
  // the result is -2, 0, 1, 2, 4, 6, 7.
  for (std::size_t i = n; i >= 1; --i) ext.push_back(2.0 * first - x[i]);
  ext.insert(ext.end(), x.begin(), x.end());
  for (std::size_t i = 1; i <= n; ++i) ext.push_back(2.0 * last - x[x.size() - 1 - i]);
  return ext;
}

// odd_extend reads x[padlen], so x must be strictly longer than the padding. With no padding, an
// empty x passes too.
void check_pad(std::span<const double> x, std::size_t padlen, const char* who) {
  if (padlen > 0 && x.size() <= padlen) {
    throw std::invalid_argument(std::string(who) +
                                ": the length of the input vector x must be greater than padlen, which is " +
                                std::to_string(padlen) + ".");
  }
}

// Expects y in reversed time, as the backward pass leaves it, and restores the order before
// cutting edge samples from each end.
std::vector<double> strip(std::vector<double> y, std::size_t edge) {
  std::reverse(y.begin(), y.end());
  return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(edge),
                             y.end() - static_cast<std::ptrdiff_t>(edge));
}

}  // namespace

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x) {
  const Normalised f = normalise(b, a, "lfilter");
  std::vector<double> z(f.b.size() - 1, 0.0);
  return run_df2t(f, x, z);
}

// Passing the zf of one block as the zi of the next gives the same output as filtering the joined
// signal in one call.
FilterResult lfilter(std::span<const double> b, std::span<const double> a,
                     std::span<const double> x, std::span<const double> zi) {
  const Normalised f = normalise(b, a, "lfilter");
  if (zi.size() != f.b.size() - 1) {
    throw std::invalid_argument("lfilter: the number of initial conditions must be max(len(a), len(b)) - 1 = " +
                                std::to_string(f.b.size() - 1));
  }
  std::vector<double> z(zi.begin(), zi.end());
  FilterResult result;
  result.y = run_df2t(f, x, z);
  result.zf = std::move(z);
  return result;
}

// Squared magnitude of the response at one frequency, given in the units of fs. No normalising is
// needed, as a common factor a[0] cancels in the ratio. At frequency 0 it is (sum(b) / sum(a))^2.
double power_gain(std::span<const double> b, std::span<const double> a, double frequency, double fs) {
  const std::complex<double> z_inverse = std::polar(1.0, -2 * std::numbers::pi * frequency / fs);
  // Horner's rule in z^-1 over c[0] + c[1] z^-1 + ... + c[n] z^-n.
  auto at_z = [&](std::span<const double> c) {
    std::complex<double> sum = 0.0;
    for (auto k = c.rbegin(); k != c.rend(); ++k) sum = sum * z_inverse + *k;
    return sum;
  };
  return std::norm(at_z(b)) / std::norm(at_z(a));
}

std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a) {
  const Normalised f = normalise(b, a, "lfilter_zi");
  double sum_b = 0.0;
  double sum_a = 0.0;
  for (double v : f.b) sum_b += v;
  for (double v : f.a) sum_a += v;
  if (sum_a == 0.0) {
    throw std::invalid_argument("lfilter_zi: the filter has a pole at z = 1 and no steady state");
  }
  // In the steady state of a unit step the output is G = sum(b) / sum(a), and each state
  // value holds the rest of the sum: zi[i] = sum over k > i of (b[k] - a[k] * G).
  const double gain = sum_b / sum_a;
  const std::size_t n = f.b.size();
  std::vector<double> zi(n - 1, 0.0);
  double acc = 0.0;
  // Going down from the last state lets one running sum serve all of them. For b = {0.5, 0.5} and
  // a = {1, 0} the gain is 1 and zi[0] = 0.5, so a unit step gives 0.5 + 0.5 = 1 from its first
  // sample.
  for (std::size_t k = n - 1; k >= 1; --k) {
    acc += f.b[k] - f.a[k] * gain;
    zi[k - 1] = acc;
  }
  return zi;
}

std::vector<double> sosfilt(const Sos& sos, std::span<const double> x) {
  check_sos(sos, "sosfilt");
  SosState z(sos.size(), {0.0, 0.0});
  return run_sos(sos, x, z);
}

SosFilterResult sosfilt(const Sos& sos, std::span<const double> x, const SosState& zi) {
  check_sos(sos, "sosfilt");
  if (zi.size() != sos.size()) {
    throw std::invalid_argument("sosfilt: zi must hold two values for each of the " +
                                std::to_string(sos.size()) + " sections");
  }
  SosFilterResult result;
  result.zf = zi;
  result.y = run_sos(sos, x, result.zf);
  return result;
}

SosState sosfilt_zi(const Sos& sos) {
  check_sos(sos, "sosfilt_zi");
  SosState zi;
  double scale = 1.0;
  for (const SosSection& s : sos) {
    const std::vector<double> b{s[0], s[1], s[2]};
    const std::vector<double> a{s[3], s[4], s[5]};
    const std::vector<double> z = lfilter_zi(b, a);
    zi.push_back({scale * z[0], scale * z[1]});
    // A unit step reaches the next section multiplied by the zero-frequency gain of the sections
    // before it, so that section's state is scaled to match.
    scale *= (b[0] + b[1] + b[2]) / (a[0] + a[1] + a[2]);
  }
  return zi;
}

// The backward pass cancels the phase shift of the forward one and squares the magnitude response.
// With three coefficients in b and a the default padding is 9, so x needs at least 10 samples.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, std::optional<std::size_t> padlen) {
  const std::size_t edge = padlen.value_or(3 * std::max(a.size(), b.size()));
  check_pad(x, edge, "filtfilt");
  // Reached with an empty x only when padlen is 0; with padding, check_pad has already thrown.
  if (x.empty()) return {};
  const std::vector<double> ext = edge > 0 ? odd_extend(x, edge) : std::vector<double>(x.begin(), x.end());
  const std::vector<double> zi = lfilter_zi(b, a);
  // The steady state belongs to a unit step. Scaled by the first sample, it starts the filter as
  // if that value had lasted forever, which suppresses the starting transient.
  auto scaled = [&](double v) {
    std::vector<double> z = zi;
    for (double& e : z) e *= v;
    return z;
  };
  std::vector<double> y = lfilter(b, a, ext, scaled(ext.front())).y;
  std::reverse(y.begin(), y.end());
  // y is reversed by now, so y.front() is the last output of the forward pass.
  y = lfilter(b, a, y, scaled(y.front())).y;
  return strip(std::move(y), edge);
}

std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x,
                                std::optional<std::size_t> padlen) {
  check_sos(sos, "sosfiltfilt");
  std::size_t zero_b2 = 0;
  std::size_t zero_a2 = 0;
  for (const SosSection& s : sos) {
    zero_b2 += s[2] == 0.0 ? 1 : 0;
    zero_a2 += s[5] == 0.0 ? 1 : 0;
  }
  // Counts the coefficients of the equivalent single filter, so that the default padding matches
  // filtfilt. Two sections, one of them first order, give 2 * 2 + 1 - 1 = 4 and a padding of 12.
  const std::size_t ntaps = 2 * sos.size() + 1 - std::min(zero_b2, zero_a2);
  const std::size_t edge = padlen.value_or(3 * ntaps);
  check_pad(x, edge, "sosfiltfilt");
  if (x.empty()) return {};
  const std::vector<double> ext = edge > 0 ? odd_extend(x, edge) : std::vector<double>(x.begin(), x.end());
  const SosState zi = sosfilt_zi(sos);
  auto scaled = [&](double v) {
    SosState z = zi;
    for (auto& s : z) {
      s[0] *= v;
      s[1] *= v;
    }
    return z;
  };
  std::vector<double> y = sosfilt(sos, ext, scaled(ext.front())).y;
  std::reverse(y.begin(), y.end());
  y = sosfilt(sos, y, scaled(y.front())).y;
  return strip(std::move(y), edge);
}

}  // namespace dsp
