/*
 * Scales values by random factors drawn from a replaceable source. The default source is kept per
 * thread, so drawing from it needs no lock.
 */
#include "kestrovia/util/measures/jitter.h"

#include <random>

namespace kestrovia {

const RandomSource& process_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // 53 random bits scaled into [0, 1): never 1.0.
  thread_local const RandomSource source = [] { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
  return source;
}

std::vector<double> plus_minus(std::span<const double> vals, double n, const RandomSource& uniform) {
  std::vector<double> out;
  out.reserve(vals.size());
  // With n = 0.1 and a draw of 0.25 the factor is 0.9 + 0.05 = 0.95, so 1000 becomes 950.
  for (double x : vals) out.push_back(x * (0.9 + uniform() * (2 * n)));
  return out;
}

double jittered(double value, const RandomSource& uniform) {
  return plus_minus(std::span<const double>(&value, 1), 0.1, uniform).front();
}

}  // namespace kestrovia
