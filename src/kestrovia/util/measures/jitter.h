// Multiplicative jitter used to hold a value when no fresh one can be had.
#pragma once

#include <functional>
#include <span>
#include <vector>

namespace kestrovia {

// Independent uniform numbers in [0, 1).
using RandomSource = std::function<double()>;

// This thread's generator, seeded from the system on first use (never a fixed seed).
const RandomSource& process_random();

// Each value times its own factor 0.9 + 2 * n * u (u from `uniform`), so [0.9, 0.9 + 2n);
// NaN stays NaN, zero stays zero, a negative value stays negative. `vals` is not changed.
std::vector<double> plus_minus(std::span<const double> vals, double n = 0.1,
                               const RandomSource& uniform = process_random());

// One value through plus_minus.
double jittered(double value, const RandomSource& uniform = process_random());

}  // namespace kestrovia
