// A random source that returns the given numbers in turn, then repeats the last.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "kestrovia/util/measures/jitter.h"

namespace kestrovia::testing {

inline RandomSource scripted(std::vector<double> values) {
  auto state = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(values), 0);
  return [state] {
    auto& [vals, next] = *state;
    const double v = vals[std::min(next, vals.size() - 1)];
    ++next;
    return v;
  };
}

// Near the top of [0, 1). (At the very top, 1 - 2^-53, the factor rounds to 1.1 itself.)
inline constexpr double kNearOne = 0.999;

}  // namespace kestrovia::testing
