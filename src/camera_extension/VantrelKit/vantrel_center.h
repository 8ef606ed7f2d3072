// The extension's logger: levelled, time-stamped lines appended to
// <home>/Library/Logs/<app name>/VantrelKit.log and mirrored to the unified log. The file is
// moved aside once it has grown past ROTATION_LIMIT bytes and a new one is started. Lines are
// written in call order on the logger's own serial thread "com.vantrelkit.queue"; callers never
// wait for file work. While the file cannot be opened or written, lines go to standard error,
// after one line saying which file and why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "standin/foundation/bundle.h"
#include "standin/foundation/unified_log.h"

namespace kestrovia::vantrelkit {

enum class VantrelLevel { trace, info, notice, warning, error, critical, debug };

std::string_view text(VantrelLevel level);  // "TRACE", "INFO", "NOTICE", "WARN", ...
std::optional<VantrelLevel> levelFromText(std::string_view text);  // exact match
standin::OSLogType unifiedLogType(VantrelLevel level);

class VantrelCenter {
 public:
  static constexpr std::uintmax_t ROTATION_LIMIT = 4'000'000;

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Environment {
    std::filesystem::path home;
    const standin::Bundle* bundle = nullptr;
    Clock now = [] { return std::chrono::system_clock::now(); };
    std::ostream* console = nullptr;  // standard output when null
    std::ostream* errors = nullptr;   // standard error when null
  };

  // The process-wide logger: the user's home, the main bundle, the system clock.
  static VantrelCenter& shared();

  explicit VantrelCenter(Environment environment);
  ~VantrelCenter();  // writes what is queued, then stops
  VantrelCenter(const VantrelCenter&) = delete;
  VantrelCenter& operator=(const VantrelCenter&) = delete;

  void trace(std::string message) { submit(VantrelLevel::trace, std::move(message)); }
  void info(std::string message) { submit(VantrelLevel::info, std::move(message)); }
  void notice(std::string message) { submit(VantrelLevel::notice, std::move(message)); }
  void warning(std::string message) { submit(VantrelLevel::warning, std::move(message)); }
  void error(std::string message) { submit(VantrelLevel::error, std::move(message)); }
  void critical(std::string message) { submit(VantrelLevel::critical, std::move(message)); }
  void debug(std::string message) { submit(VantrelLevel::debug, std::move(message)); }
  // A line stamped with the time it happened rather than the time it is written.
  void log(VantrelLevel level, std::string message,
           std::chrono::system_clock::time_point happened);

  // Blocks until every line submitted before the call has been written.
  void flush();
  // Blocks until nothing is queued and no file preparation is under way.
  void waitUntilIdle();

  const std::string& appName() const { return appName_; }
  std::filesystem::path logDirectory() const;

  static constexpr const char* ZIP_PROGRAM = "/usr/bin/zip";
  static constexpr std::size_t SHORT_LOG_CHARACTERS = 12000;

  // Packs the current log, its last SHORT_LOG_CHARACTERS characters, a system description and
  // the running applications into "vantrel_report.zip" in the log folder, with the zip
  // program. Blocks until done. None when there is no log file yet or a step fails (reported
  // to the unified log).
  std::optional<std::filesystem::path> makeArchive(
      const std::filesystem::path& zipProgram = ZIP_PROGRAM);

  // "yyyy-MM-dd HH:mm:ss.SSSSSS" in the local time zone.
  static std::string timestamp(std::chrono::system_clock::time_point instant);

 private:
  using Work = std::function<void()>;

  void submit(VantrelLevel level, std::string message,
              std::optional<std::chrono::system_clock::time_point> happened = std::nullopt);
  void enqueue(Work work);
  void run();
  void startPreparation();
  void write(VantrelLevel level, const std::string& message,
             std::chrono::system_clock::time_point happened);
  // Why the file could not be opened; none when it is open or storage is not prepared yet.
  std::error_code openHandleIfNeeded();
  void writeToStandardError(const std::string& line, const std::error_code& failure);
  void rotateIfOversized(std::uintmax_t limit);
  void rotateLog();
  void installFile(std::filesystem::path file, std::FILE* handle);
  std::optional<std::filesystem::path> currentFile();  // read on the queue
  std::optional<std::filesystem::path> writeShortLog(std::size_t count);

  Environment environment_;
  std::string appName_;
  standin::UnifiedLog log_{"com.vantrelkit", "core"};

  // Used on the queue's thread only.
  std::FILE* fileHandle_ = nullptr;
  std::optional<std::filesystem::path> currentFileURL_;
  bool rotationScheduled_ = false;
  bool reportedUnwritable_ = false;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Work> queue_;
  std::uint64_t submitted_ = 0;
  std::uint64_t done_ = 0;
  int preparations_running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> preparers_;
  std::thread worker_;
};

}  // namespace kestrovia::vantrelkit
