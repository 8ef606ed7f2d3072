// Linear filtering with scipy.signal's semantics: lfilter, sosfilt, their steady-state
// initial conditions, and the zero-phase filtfilt / sosfiltfilt with odd-extension padding.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dsp/butter.h"

namespace dsp {

struct FilterResult {
  std::vector<double> y;   // filtered samples, as many as the input
  std::vector<double> zf;  // final filter state
};

// Direct form II transposed. b and a are normalised by a[0] (which must not be 0).
std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x);
// With initial state zi of max(len(a), len(b)) - 1 values.
FilterResult lfilter(std::span<const double> b, std::span<const double> a,
                     std::span<const double> x, std::span<const double> zi);

// Initial state for which a unit step input gives the steady-state output from the start.
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a);

// Power gain |b(z) / a(z)|^2 on the unit circle, z = exp(i 2 pi frequency / fs): the
// squared magnitude of scipy.signal.freqz's response at that frequency (units of fs).
double power_gain(std::span<const double> b, std::span<const double> a, double frequency, double fs);

// State of a section cascade: two values per section.
using SosState = std::vector<std::array<double, 2>>;

struct SosFilterResult {
  std::vector<double> y;
  SosState zf;
};

// Cascade of second-order sections (each a0 must be 1), zero initial state.
std::vector<double> sosfilt(const Sos& sos, std::span<const double> x);
SosFilterResult sosfilt(const Sos& sos, std::span<const double> x, const SosState& zi);

// Steady-state initial state of the cascade for a unit step.
SosState sosfilt_zi(const Sos& sos);

// Forward-backward filtering. The input is extended at both ends by an odd reflection
// of padlen samples (default 3 * max(len(a), len(b))); each pass starts in the steady
// state for its first sample. Throws std::invalid_argument unless len(x) > padlen
// (padlen 0 needs no minimum length).
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x,
                             std::optional<std::size_t> padlen = std::nullopt);

// The same with second-order sections; default padlen 3 * (2 * sections + 1 - m), where m
// is the smaller of the counts of sections with b2 == 0 and with a2 == 0.
std::vector<double> sosfiltfilt(const Sos& sos, std::span<const double> x,
                                std::optional<std::size_t> padlen = std::nullopt);

}  // namespace dsp
