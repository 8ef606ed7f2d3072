/*
 * Designs digital Butterworth filters as zeros, poles and gain, and turns these into coefficients
 * only at the end. Both public functions start with design, which checks and pre-warps the edges,
 * moves an analogue low-pass prototype to the wanted band and maps it to the z-plane with
 * bilinear. butter_ba then multiplies all the roots out through zpk_to_tf, while zpk_to_sos,
 * behind butter_sos, first groups them in pairs and calls zpk_to_tf once per section. Nothing is
 * kept between calls.
 */
#include "dsp/butter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace dsp {
namespace {

using Complex = std::complex<double>;
using Roots = std::vector<Complex>;

// Stands for k * prod(x - z) / prod(x - p), in the s-plane before bilinear and in the z-plane
// after it. There must be at least as many poles as zeros, because degree_of subtracts unsigned
// sizes.
struct Zpk {
  Roots z;
  Roots p;
  double k = 1.0;
};

// Spaces the poles evenly on the left half of the unit circle, with no zeros and unit gain. Order
// 2 takes m = -1 and 1, which gives -0.707 + 0.707i and -0.707 - 0.707i; an odd order also passes
// m = 0, the real pole -1. Order 0 yields no poles.
Zpk butter_prototype(int order) {
  Zpk proto;
  for (int m = -order + 1; m < order; m += 2) {
    const double theta = std::numbers::pi * m / (2.0 * order);
    proto.p.push_back(-std::exp(Complex(0.0, theta)));
  }
  return proto;
}

// Offset 0 with sign -1 gives prod(-r), the value of prod(s - r) at s = 0; offset fs2 gives
// prod(fs2 - r). An empty list gives 1.
Complex product(const Roots& roots, Complex offset, double sign) {
  // prod(offset + sign * r) over the roots, in order.
  Complex acc(1.0, 0.0);
  for (const Complex& r : roots) acc *= offset + sign * r;
  return acc;
}

// The number of zeros at infinity. The transforms below use it to place those zeros or to correct
// the gain for them.
std::size_t degree_of(const Zpk& f) { return f.p.size() - f.z.size(); }

// Moves the cut-off from 1 to wo by scaling the roots. The factor wo^degree offsets the larger
// pole product, so the gain at zero frequency stays the same.
Zpk lowpass_to_lowpass(const Zpk& f, double wo) {
  Zpk out;
  for (const Complex& z : f.z) out.z.push_back(wo * z);
  for (const Complex& p : f.p) out.p.push_back(wo * p);
  out.k = f.k * std::pow(wo, static_cast<double>(degree_of(f)));
  return out;
}

// Replaces s by wo / s, which inverts the roots and brings the zeros at infinity to s = 0. The
// gain factor makes the response at infinite frequency equal to the low-pass response at zero.
Zpk lowpass_to_highpass(const Zpk& f, double wo) {
  Zpk out;
  for (const Complex& z : f.z) out.z.push_back(wo / z);
  for (const Complex& p : f.p) out.p.push_back(wo / p);
  out.z.insert(out.z.end(), degree_of(f), Complex(0.0, 0.0));
  out.k = f.k * (product(f.z, 0.0, -1.0) / product(f.p, 0.0, -1.0)).real();
  return out;
}

void split_band_roots(const Roots& scaled, double wo, Roots& out) {
  // Each scaled root r gives r + sqrt(r^2 - wo^2) and r - sqrt(r^2 - wo^2); all the
  // "+" roots first, then all the "-" roots.
  Roots minus;
  for (const Complex& r : scaled) {
    // The two results solve s^2 - 2rs + wo^2 = 0, so their product is wo^2. The complex square
    // root is needed because r^2 - wo^2 may be negative or complex.
    const Complex s = std::sqrt(r * r - wo * wo);
    out.push_back(r + s);
    minus.push_back(r - s);
  }
  out.insert(out.end(), minus.begin(), minus.end());
}

// Replaces s by (s^2 + wo^2) / (bw * s), so one root becomes two and the order doubles. Of the
// zeros at infinity, degree_of(f) land at s = 0 and as many stay at infinity for bilinear to
// place.
Zpk lowpass_to_bandpass(const Zpk& f, double wo, double bw) {
  Zpk out;
  Roots z_lp, p_lp;
  for (const Complex& z : f.z) z_lp.push_back(z * bw / 2.0);
  for (const Complex& p : f.p) p_lp.push_back(p * bw / 2.0);
  split_band_roots(z_lp, wo, out.z);
  split_band_roots(p_lp, wo, out.p);
  out.z.insert(out.z.end(), degree_of(f), Complex(0.0, 0.0));
  out.k = f.k * std::pow(bw, static_cast<double>(degree_of(f)));
  return out;
}

// Replaces s by bw * s / (s^2 + wo^2). The zeros at infinity become pairs at +i wo and -i wo, the
// centre of the stop band, which leaves as many zeros as poles and nothing for bilinear to add.
Zpk lowpass_to_bandstop(const Zpk& f, double wo, double bw) {
  Zpk out;
  Roots z_hp, p_hp;
  for (const Complex& z : f.z) z_hp.push_back((bw / 2.0) / z);
  for (const Complex& p : f.p) p_hp.push_back((bw / 2.0) / p);
  split_band_roots(z_hp, wo, out.z);
  split_band_roots(p_hp, wo, out.p);
  out.z.insert(out.z.end(), degree_of(f), Complex(0.0, wo));
  out.z.insert(out.z.end(), degree_of(f), Complex(0.0, -wo));
  out.k = f.k * (product(f.z, 0.0, -1.0) / product(f.p, 0.0, -1.0)).real();
  return out;
}

// Maps s to z = (fs2 + s) / (fs2 - s), which takes the left half-plane inside the unit circle and
// so keeps stable poles stable. Zeros at infinity go to z = -1, the Nyquist frequency. The gain
// absorbs the factors fs2 - r that the root form leaves out.
Zpk bilinear(const Zpk& f, double fs) {
  const double fs2 = 2.0 * fs;
  Zpk out;
  for (const Complex& z : f.z) out.z.push_back((fs2 + z) / (fs2 - z));
  for (const Complex& p : f.p) out.p.push_back((fs2 + p) / (fs2 - p));
  out.z.insert(out.z.end(), degree_of(f), Complex(-1.0, 0.0));
  out.k = f.k * (product(f.z, fs2, -1.0) / product(f.p, fs2, -1.0)).real();
  return out;
}

std::string format_number(double v) {
  std::ostringstream text;
  text << v;
  return text.str();
}

// Runs the whole design and returns digital roots. The values of the edges are checked before
// their number, so a list that is wrong in both ways reports the value.
Zpk design(int order, const std::vector<double>& wn_in, BandType btype,
           std::optional<double> fs) {
  const bool band = btype == BandType::bandpass || btype == BandType::bandstop;
  if (wn_in.empty()) throw std::invalid_argument("butter: no critical frequency given");
  std::vector<double> wn = wn_in;
  if (fs) {
    // Rescales to fractions of the Nyquist frequency: an edge of 5 with fs = 50 becomes 0.2.
    for (double& w : wn) w = 2.0 * w / *fs;
  }
  for (double w : wn) {
    // The negated comparison also rejects NaN, which a test for w <= 0 would let through; the
    // checks below are written the same way.
    if (!(w > 0.0)) {
      throw std::invalid_argument("butter: filter critical frequencies must be greater than 0");
    }
  }
  if (wn.size() > 1 && !(wn[0] < wn[1])) {
    throw std::invalid_argument("butter: Wn[0] must be less than Wn[1]");
  }
  if (order < 0) throw std::invalid_argument("butter: filter order must be a nonnegative integer");
  for (double w : wn) {
    if (!(w < 1.0)) {
      if (fs) {
        throw std::invalid_argument("butter: digital filter critical frequencies must be 0 < Wn < fs/2 (fs=" +
                                    format_number(*fs) + " -> fs/2=" + format_number(*fs / 2.0) + ")");
      }
      throw std::invalid_argument("butter: digital filter critical frequencies must be 0 < Wn < 1");
    }
  }
  const double design_fs = 2.0;
  std::vector<double> warped;
  // Pre-warping cancels the frequency compression of the bilinear step, so the edges land where
  // asked. An edge of 0.5 becomes 4 * tan(pi / 4) = 4, and bilinear, with fs2 = 4, maps 4i to i,
  // which is half the Nyquist frequency.
  for (double w : wn) warped.push_back(2.0 * design_fs * std::tan(std::numbers::pi * w / design_fs));

  const Zpk proto = butter_prototype(order);
  Zpk analogue;
  if (!band) {
    if (wn.size() != 1) {
      throw std::invalid_argument(
          "butter: must specify a single critical frequency Wn for lowpass or highpass filter");
    }
    analogue = btype == BandType::lowpass ? lowpass_to_lowpass(proto, warped[0])
                                          : lowpass_to_highpass(proto, warped[0]);
  } else {
    if (wn.size() != 2) {
      throw std::invalid_argument(
          "butter: Wn must specify start and stop frequencies for bandpass or bandstop filter");
    }
    const double bw = warped[1] - warped[0];
    // The geometric mean is the centre, because the band transforms treat wo * c and wo / c alike.
    const double wo = std::sqrt(warped[0] * warped[1]);
    analogue = btype == BandType::bandpass ? lowpass_to_bandpass(proto, wo, bw)
                                           : lowpass_to_bandstop(proto, wo, bw);
  }
  return bilinear(analogue, design_fs);
}

// Coefficients of prod(x - r), highest power first; real part of the result (the roots
// come in conjugate pairs or are real).
std::vector<double> poly(const Roots& roots) {
  std::vector<Complex> c{Complex(1.0, 0.0)};
  for (const Complex& r : roots) {
    std::vector<Complex> next(c.size() + 1, Complex(0.0, 0.0));
    // One pass multiplies the polynomial by (x - r). Roots 1 and 2 take c from {1} to {1, -1} and
    // then {1, -3, 2}.
    for (std::size_t i = 0; i < next.size(); ++i) {
      Complex acc(0.0, 0.0);
      if (i < c.size()) acc += c[i];
      if (i >= 1) acc += c[i - 1] * (-r);
      next[i] = acc;
    }
    c = std::move(next);
  }
  std::vector<double> out;
  out.reserve(c.size());
  for (const Complex& v : c) out.push_back(v.real());
  return out;
}

// The gain scales the numerator alone, so a[0] stays 1.
TransferFunction zpk_to_tf(const Roots& z, const Roots& p, double k) {
  TransferFunction tf{poly(z), poly(p)};
  for (double& v : tf.b) v *= k;
  return tf;
}

// The exact test suffices in zpk_to_sos because complex_then_real has already set the imaginary
// part of nearly real roots to 0.
bool is_real(const Complex& c) { return c.imag() == 0.0; }

// Splits roots into one representative (positive imaginary part) per conjugate pair,
// then the real roots, each group ordered by real part as scipy's _cplxreal orders it.
Roots complex_then_real(Roots roots) {
  const double tol = 100.0 * std::numeric_limits<double>::epsilon();
  std::stable_sort(roots.begin(), roots.end(), [](const Complex& l, const Complex& r) {
    if (l.real() != r.real()) return l.real() < r.real();
    return std::abs(l.imag()) < std::abs(r.imag());
  });
  Roots reals, positive, negative;
  for (const Complex& r : roots) {
    // The tolerance is relative to the size of the root. The comparison includes equality so that
    // a root at the origin counts as real.
    if (std::abs(r.imag()) <= tol * std::abs(r)) {
      reals.emplace_back(r.real(), 0.0);
    } else if (r.imag() > 0.0) {
      positive.push_back(r);
    } else {
      negative.push_back(r);
    }
  }
  if (positive.size() != negative.size()) {
    throw std::invalid_argument("butter: complex roots do not come in conjugate pairs");
  }
  // Within runs of (nearly) equal real parts, order by the size of the imaginary part.
  std::size_t start = 0;
  while (start < positive.size()) {
    std::size_t stop = start + 1;
    while (stop < positive.size() &&
           positive[stop].real() - positive[stop - 1].real() <= tol * std::abs(positive[stop - 1])) {
      ++stop;
    }
    auto by_imag = [](const Complex& l, const Complex& r) {
      return std::abs(l.imag()) < std::abs(r.imag());
    };
    std::stable_sort(positive.begin() + start, positive.begin() + stop, by_imag);
    // Both lists are sorted over the same run, so that index i holds the two halves of one pair
    // when they are compared below.
    std::stable_sort(negative.begin() + start, negative.begin() + stop, by_imag);
    start = stop;
  }
  Roots out;
  for (std::size_t i = 0; i < positive.size(); ++i) {
    if (std::abs(positive[i] - std::conj(negative[i])) > tol * std::abs(negative[i])) {
      throw std::invalid_argument("butter: complex roots do not come in conjugate pairs");
    }
    // Averaging evens out rounding differences between the halves. The lower half is dropped here
    // and rebuilt with std::conj when sections are formed.
    out.push_back((positive[i] + std::conj(negative[i])) / 2.0);
  }
  out.insert(out.end(), reals.begin(), reals.end());
  return out;
}

enum class RootKind { any, real, complex };

// Returns the index of the root of the given kind closest to the target. The stable sort lets the
// lower index win a tie, which keeps the pairing repeatable.
std::size_t nearest_root(const Roots& from, const Complex& to, RootKind kind) {
  std::vector<std::size_t> order(from.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
    return std::abs(from[l] - to) < std::abs(from[r] - to);
  });
  for (std::size_t i : order) {
    if (kind == RootKind::any || (kind == RootKind::real) == is_real(from[i])) return i;
  }
  throw std::invalid_argument("butter: no root of the requested kind to pair");
}

// Later roots move down by one, so an index found before this call must not be used after it.
Complex take(Roots& roots, std::size_t index) {
  const Complex r = roots[index];
  roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(index));
  return r;
}

std::size_t count_real(const Roots& roots) {
  return static_cast<std::size_t>(std::count_if(roots.begin(), roots.end(), is_real));
}

// Pairs poles with nearby zeros and builds one section per pair of poles. A conjugate pair is a
// single entry in z and p once they are reordered, so their sizes then no longer count roots.
Sos zpk_to_sos(Roots z, Roots p, double k) {
  if (z.empty() && p.empty()) return Sos{{k, 0.0, 0.0, 1.0, 0.0, 0.0}};
  if (z.size() < p.size()) z.insert(z.end(), p.size() - z.size(), Complex(0.0, 0.0));
  if (p.size() < z.size()) p.insert(p.end(), z.size() - p.size(), Complex(0.0, 0.0));
  const std::size_t sections = (p.size() + 1) / 2;
  // An added pole and zero at the origin cancel, so the response does not change. Three poles
  // become four and fill two sections.
  if (p.size() % 2 == 1) {
    p.emplace_back(0.0, 0.0);
    z.emplace_back(0.0, 0.0);
  }
  z = complex_then_real(std::move(z));
  p = complex_then_real(std::move(p));

  struct Pair {
    Complex z1, z2, p1, p2;
  };
  std::vector<Pair> pairs;
  for (std::size_t s = 0; s < sections; ++s) {
    // The pole nearest the unit circle first.
    std::size_t worst = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (std::abs(1.0 - std::abs(p[i])) < std::abs(1.0 - std::abs(p[worst]))) worst = i;
    }
    Pair pair{};
    pair.p1 = take(p, worst);
    if (is_real(pair.p1) && count_real(p) == 0) {
      // The last real pole: a first-order section.
      pair.z1 = take(z, nearest_root(z, pair.p1, RootKind::real));
    } else if (p.size() + 1 == z.size() && !is_real(pair.p1) && count_real(p) == 1 &&
               count_real(z) == 1) {
      // One real pole and one real zero remain: this pole pair must take complex zeros.
      pair.z1 = take(z, nearest_root(z, pair.p1, RootKind::complex));
      pair.z2 = std::conj(pair.z1);
      pair.p2 = std::conj(pair.p1);
    } else {
      if (is_real(pair.p1)) {
        // p.size() means that no real pole has been found yet. One is certain to remain, because
        // the first branch has taken the case of none.
        std::size_t best = p.size();
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (!is_real(p[i])) continue;
          if (best == p.size() ||
              std::abs(std::abs(p[i]) - 1.0) < std::abs(std::abs(p[best]) - 1.0)) {
            best = i;
          }
        }
        pair.p2 = take(p, best);
      } else {
        pair.p2 = std::conj(pair.p1);
      }
      if (!z.empty()) {
        // Zeros close to the poles keep the peak gain of a section low. A complex zero brings its
        // conjugate along, while a real one needs a second real zero to keep the coefficients
        // real.
        pair.z1 = take(z, nearest_root(z, pair.p1, RootKind::any));
        if (!is_real(pair.z1)) {
          pair.z2 = std::conj(pair.z1);
        } else if (!z.empty()) {
          pair.z2 = take(z, nearest_root(z, pair.p1, RootKind::real));
        }
      }
    }
    pairs.push_back(pair);
  }
  // The sections nearest the unit circle go last; the gain goes into the first.
  std::reverse(pairs.begin(), pairs.end());
  Sos sos;
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    const TransferFunction tf =
        zpk_to_tf({pairs[s].z1, pairs[s].z2}, {pairs[s].p1, pairs[s].p2}, s == 0 ? k : 1.0);
    // Two roots per polynomial give exactly three coefficients, so indices 0 to 2 exist in both b
    // and a.
    sos.push_back({tf.b[0], tf.b[1], tf.b[2], tf.a[0], tf.a[1], tf.a[2]});
  }
  return sos;
}

}  // namespace

// Returns order + 1 coefficients in b and in a for low-pass and high-pass, 2 * order + 1 for band
// filters. Long polynomials are sensitive to rounding, which the section form of butter_sos eases.
TransferFunction butter_ba(int order, const std::vector<double>& wn, BandType btype,
                           std::optional<double> fs) {
  const Zpk f = design(order, wn, btype, fs);
  return zpk_to_tf(f.z, f.p, f.k);
}

Sos butter_sos(int order, const std::vector<double>& wn, BandType btype,
               std::optional<double> fs) {
  const Zpk f = design(order, wn, btype, fs);
  return zpk_to_sos(f.z, f.p, f.k);
}

}  // namespace dsp
