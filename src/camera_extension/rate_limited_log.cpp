#include "camera_extension/rate_limited_log.h"

#include <utility>

namespace kestrovia::camera_extension {

using vantrelkit::VantrelLevel;

LogSink extensionLog() {
  return [](VantrelLevel level, std::string line) {
    auto& log = vantrelkit::VantrelCenter::shared();
    switch (level) {
      case VantrelLevel::trace: log.trace(std::move(line)); break;
      case VantrelLevel::info: log.info(std::move(line)); break;
      case VantrelLevel::notice: log.notice(std::move(line)); break;
      case VantrelLevel::warning: log.warning(std::move(line)); break;
      case VantrelLevel::error: log.error(std::move(line)); break;
      case VantrelLevel::critical: log.critical(std::move(line)); break;
      case VantrelLevel::debug: log.debug(std::move(line)); break;
    }
  };
}

RateLimitedLog::RateLimitedLog(LogSink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

RateLimitedLog::~RateLimitedLog() { flushAll(); }

void RateLimitedLog::write(const std::string& kind, VantrelLevel level, std::string line) {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Kind& entry = kinds_[kind];
  if (entry.lastWritten && now - *entry.lastWritten < WINDOW) {
    ++entry.heldBack;
    entry.level = level;
    entry.newestHeldBack = std::move(line);
    return;
  }
  emit(entry, level, std::move(line), entry.heldBack, now);
}

void RateLimitedLog::flushDue() {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto& [name, entry] : kinds_) {
    if (entry.heldBack > 0 && now - *entry.lastWritten >= WINDOW) {
      emit(entry, entry.level, std::move(entry.newestHeldBack), entry.heldBack - 1, now);
    }
  }
}

void RateLimitedLog::flushAll() {
  if (!sink_) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto& [name, entry] : kinds_) {
    if (entry.heldBack > 0) {
      emit(entry, entry.level, std::move(entry.newestHeldBack), entry.heldBack - 1, now);
    }
  }
}

void RateLimitedLog::emit(Kind& kind, VantrelLevel level, std::string line,
                          std::uint64_t suppressed, std::chrono::steady_clock::time_point now) {
  if (suppressed > 0) {
    line += " (" + std::to_string(suppressed) + " similar line" + (suppressed == 1 ? "" : "s") +
            " suppressed)";
  }
  kind.lastWritten = now;
  kind.heldBack = 0;
  kind.newestHeldBack.clear();
  sink_(level, std::move(line));
}

}  // namespace kestrovia::camera_extension
