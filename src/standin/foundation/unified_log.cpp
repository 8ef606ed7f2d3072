/*
 * Passes each message to a process-wide sink or, when none is set, to syslog with a priority
 * chosen by its type; one mutex guards the sink's replacement, test and call.
 */
#include "standin/foundation/unified_log.h"

#include <mutex>

#include <syslog.h>

namespace standin {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

UnifiedLog::Sink& sink() {
  static UnifiedLog::Sink current;
  return current;
}

int priority(OSLogType type) {
  switch (type) {
    case OSLogType::debug: return LOG_DEBUG;
    case OSLogType::info: return LOG_INFO;
    case OSLogType::default_: return LOG_NOTICE;
    case OSLogType::error: return LOG_ERR;
    case OSLogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

void UnifiedLog::setSink(Sink replacement) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(replacement);
}

bool UnifiedLog::isEnabled(OSLogType type) const {
  if (type != OSLogType::debug) return true;
  std::lock_guard lock(sink_mutex());
  return static_cast<bool>(sink());
}

void UnifiedLog::log(OSLogType type, const std::string& message) const {
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    // The sink runs with the mutex held, so it must not log or call setSink() itself: that would
    // lock the same mutex again.
    sink()(subsystem_, category_, type, message);
    return;
  }
  syslog(priority(type), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
}

}  // namespace standin
