// Array arithmetic of the measures, with numpy's semantics (NaN propagates).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kestrovia::measure_math {

// x[i + 1] - x[i].
std::vector<double> diff(std::span<const double> x);

double max(std::span<const double> x);       // NaN when any value is NaN or x is empty

// Position of the first value equal to `target` at or after `from`; none when no value
// equals it (a NaN target equals nothing).
std::optional<std::size_t> first_equal(std::span<const double> x, double target, std::size_t from = 0);

// x[start:stop] with Python's slice rules: a negative index counts from the end, indices
// are clamped to the sequence, and an empty range gives an empty result.
std::vector<double> slice(std::span<const double> x, long long start, long long stop);

// a - b element by element; throws std::length_error when the lengths differ.
std::vector<double> subtract(std::span<const double> a, std::span<const double> b);

// `count` evenly spaced values from `start` to `stop` inclusive, as numpy.linspace.
std::vector<double> linspace(double start, double stop, std::size_t count);

}  // namespace kestrovia::measure_math
