// The system's unified log: a logger per subsystem and category taking typed messages. On this
// host the messages go to syslog; a process-wide sink can capture them instead.
#pragma once

#include <functional>
#include <string>

namespace standin {

enum class OSLogType { debug, info, default_, error, fault };

class UnifiedLog {
 public:
  using Sink = std::function<void(const std::string& subsystem, const std::string& category,
                                  OSLogType type, const std::string& message)>;

  UnifiedLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  // Every type is enabled except debug, which only a sink receives.
  bool isEnabled(OSLogType type) const;
  void log(OSLogType type, const std::string& message) const;

  // Replaces syslog for the whole process; an empty sink restores it.
  static void setSink(Sink sink);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace standin
