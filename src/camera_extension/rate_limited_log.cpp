/*
 * Passes log lines to a sink, or holds them back while the window of their kind is still running.
 * A new line goes through admit, which either writes it through emit or counts it, and the caller
 * then queues it in heldBack_. The flush methods later empty that queue from its oldest end. The
 * counts in kinds_ outlive the queued lines, so a dropped line is still reported.
 */
#include "camera_extension/rate_limited_log.h"

#include <algorithm>
#include <utility>

namespace kestrovia::camera_extension {

using vantrelkit::VantrelLevel;

LogSink extensionLog() {
  return [](VantrelLevel level, std::string line, std::chrono::steady_clock::time_point happened) {
    // A steady time has no calendar meaning, so the age of the line is taken off the wall clock: a
    // line from 4 s ago is stamped four seconds before now.
    const auto age = std::chrono::steady_clock::now() - happened;
    vantrelkit::VantrelCenter::shared().log(
        level, std::move(line),
        std::chrono::system_clock::now() -
            std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
  };
}

RateLimitedLog::RateLimitedLog(LogSink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

RateLimitedLog::~RateLimitedLog() { flushAll(); }

void RateLimitedLog::change(const std::string& kind, VantrelLevel level, std::string line) {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  heldBack_.clear();
  // admit moves from the line only when it writes it, so after true the text is still whole and
  // can be queued.
  if (admit(kind, level, line, now)) heldBack_.emplace(now, HeldBack{kind, level, std::move(line)});
}

void RateLimitedLog::event(const std::string& kind, VantrelLevel level, std::string line) {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (admit(kind, level, line, now)) heldBack_.emplace(now, HeldBack{kind, level, std::move(line)});
}

void RateLimitedLog::flushDue() {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // lastWritten is set for each queued line's kind, because admit holds a line back only after an
  // earlier one was written.
  flushWhile([now](const Kind& kind) { return now - *kind.lastWritten >= WINDOW; }, now);
}

void RateLimitedLog::flushAll() {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  flushWhile([](const Kind&) { return true; }, now);
  // What is left are counts whose queued line was dropped by a later change.
  for (auto& [name, kind] : kinds_) {
    if (kind.heldBack == 0) continue;
    const std::uint64_t count = std::exchange(kind.heldBack, 0);
    sink_(kind.level,
          "Suppressed " + std::to_string(count) + " similar line" + (count == 1 ? "" : "s") +
              ", the newest: " + std::exchange(kind.newestHeldBack, {}),
          now);
  }
}

bool RateLimitedLog::admit(const std::string& kind, VantrelLevel level, std::string& line,
                           TimePoint now) {
  // The newer line of a kind overtakes the one held back before it.
  const auto older = std::find_if(heldBack_.begin(), heldBack_.end(),
                                  [&](const auto& held) { return held.second.kind == kind; });
  if (older != heldBack_.end()) heldBack_.erase(older);
  Kind& entry = kinds_[kind];
  if (entry.lastWritten && now - *entry.lastWritten < WINDOW) {
    ++entry.heldBack;
    entry.level = level;
    entry.newestHeldBack = line;
    return true;
  }
  emit(entry, level, std::move(line), entry.heldBack, now, now);
  return false;
}

void RateLimitedLog::flushWhile(const std::function<bool(const Kind&)>& due, TimePoint now) {
  while (!heldBack_.empty()) {
    const auto oldest = heldBack_.begin();
    Kind& kind = kinds_[oldest->second.kind];
    // Stops at the first line not yet due, even if later ones are, to keep the order.
    if (!due(kind)) return;
    const TimePoint happened = oldest->first;
    HeldBack held = std::move(oldest->second);
    heldBack_.erase(oldest);
    // The count includes the line now being written, hence the minus one: after three held-back
    // lines, the newest says "(2 similar lines suppressed)".
    emit(kind, held.level, std::move(held.line), kind.heldBack - 1, happened, now);
  }
}

void RateLimitedLog::emit(Kind& kind, VantrelLevel level, std::string line,
                          std::uint64_t suppressed, TimePoint happened, TimePoint now) {
  if (suppressed > 0) {
    line += " (" + std::to_string(suppressed) + " similar line" + (suppressed == 1 ? "" : "s") +
            " suppressed)";
  }
  // The window starts when a line is written, even one written late with its earlier time.
  kind.lastWritten = now;
  kind.heldBack = 0;
  kind.newestHeldBack.clear();
  // The sink runs with mutex_ held, so it must not call back into the same log.
  sink_(level, std::move(line), happened);
}

}  // namespace kestrovia::camera_extension
