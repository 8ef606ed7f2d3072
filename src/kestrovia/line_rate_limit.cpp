/*
 * Decides for each kind of log line whether it may be written now and counts the ones held back.
 * The count leaves either with the next admitted line, through admit, or through take_held_back;
 * both set it to 0, so no held line is reported twice.
 */
#include "kestrovia/line_rate_limit.h"

#include <utility>

namespace kestrovia {

LineRateLimiter::LineRateLimiter(std::chrono::steady_clock::duration interval, Clock now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<long long> LineRateLimiter::admit(const std::string& kind) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto [entry, first] = kinds_.try_emplace(kind);
  Kind& state = entry->second;
  // A first line always passes. With a 10 s interval, lines at 0, 4, 9 and 12 s give 0, none, none
  // and 2.
  if (!first && now - state.last_written < interval_) {
    ++state.suppressed;
    return std::nullopt;
  }
  state.last_written = now;
  return std::exchange(state.suppressed, 0);
}

std::map<std::string, long long> LineRateLimiter::take_held_back() {
  std::lock_guard lock(mutex_);
  std::map<std::string, long long> held;
  for (auto& [kind, state] : kinds_) {
    if (state.suppressed > 0) held.emplace(kind, std::exchange(state.suppressed, 0));
  }
  return held;
}

std::string LineRateLimiter::held_back(long long count, const std::string& newest) {
  return "Suppressed " + std::to_string(count) + " similar line" + (count == 1 ? "" : "s") +
         ", the newest: " + newest;
}

std::string LineRateLimiter::counted(const std::string& line, long long suppressed) {
  if (suppressed == 0) return line;
  return line + " (" + std::to_string(suppressed) + " similar lines suppressed)";
}

}  // namespace kestrovia
