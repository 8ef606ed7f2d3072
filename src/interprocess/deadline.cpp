/*
 * Turns an optional timeout into a fixed end point on the steady clock, so that repeated waits
 * share one limit.
 */
#include "interprocess/deadline.h"

#include <algorithm>
#include <climits>

namespace interprocess {

Deadline::Deadline(std::optional<double> timeout_seconds) {
  if (!timeout_seconds) return;
  // 1e9 s is 1e18 ns, which still fits a signed 64-bit count; an unbounded value could overflow
  // the conversion.
  const double seconds = std::clamp(*timeout_seconds, 0.0, 1e9);
  end_ = std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

int Deadline::remaining_ms() const {
  if (!end_) return -1;
  const auto left = *end_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool Deadline::expired() const { return end_ && std::chrono::steady_clock::now() >= *end_; }

}  // namespace interprocess
