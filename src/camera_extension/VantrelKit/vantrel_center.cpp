/*
 * Queues log lines as work items and runs them in order on one worker thread, which sends them to
 * the log file, the unified log or a console stream. submit() wraps a line, enqueue() counts it
 * under queue_mutex_, and run() executes it outside that lock. Preparer threads create and open
 * the file, then hand the handle back as another work item, so the file state changes on the
 * worker without a lock of its own. write() checks the size before appending; an oversized file
 * queues a rotation, which renames it and starts a new preparation.
 */
#include "camera_extension/VantrelKit/vantrel_center.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace kestrovia::vantrelkit {
namespace {

// Indexed by the enumerator's value, so the order must match VantrelLevel, where debug comes last.
constexpr std::array<std::string_view, 7> LEVEL_TEXTS{"TRACE", "INFO",     "NOTICE", "WARN",
                                                      "ERROR", "CRITICAL", "DEBUG"};

std::string local_time(std::chrono::system_clock::time_point instant, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(instant));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::array<char, 64> text{};
  const auto length = std::strftime(text.data(), text.size(), pattern, &parts);
  return std::string(text.data(), length);
}

// An existing file opened for appending, unbuffered so that every write reports its own
// failure; null when it is missing or cannot be opened (errno tells why).
std::FILE* open_for_append(const std::filesystem::path& file) {
  // Without O_CREAT a missing file is an error here; startPreparation() is what creates it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* handle = ::fdopen(fd, "a");
  if (handle == nullptr) {
    // close() may change errno, which callers read to learn why the open failed.
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return nullptr;
  }
  std::setvbuf(handle, nullptr, _IONBF, 0);
  return handle;
}

// Appends one line and synchronises it to disk; the error that kept it from the file, if any.
std::error_code append_line(std::FILE* file, const std::string& line) {
  std::fseek(file, 0, SEEK_END);
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fflush(file) != 0) {
    const std::error_code failure(errno, std::generic_category());
    // The stream's error flag is sticky; clearing it keeps this failure from marking later writes.
    std::clearerr(file);
    return failure;
  }
  // A device or a pipe cannot be synchronised; what was written stands.
  if (::fsync(::fileno(file)) != 0 && errno != EINVAL && errno != EROFS) {
    return {errno, std::generic_category()};
  }
  return {};
}

// An empty HOME counts as unset; the password database comes next, then the root folder.
std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_dir;
  return "/";
}

}  // namespace

std::string_view text(VantrelLevel level) { return LEVEL_TEXTS[static_cast<int>(level)]; }

// Case matters and the whole text must match: "WARN" gives warning, while "WARNING" and "warn"
// give none.
std::optional<VantrelLevel> levelFromText(std::string_view candidate) {
  for (std::size_t i = 0; i < LEVEL_TEXTS.size(); ++i) {
    if (LEVEL_TEXTS[i] == candidate) return static_cast<VantrelLevel>(i);
  }
  return std::nullopt;
}

// Seven levels fold into five types, so trace and debug, and likewise warning and error, cannot be
// told apart by type in the unified log.
standin::OSLogType unifiedLogType(VantrelLevel level) {
  switch (level) {
    case VantrelLevel::trace:
    case VantrelLevel::debug: return standin::OSLogType::debug;
    case VantrelLevel::info: return standin::OSLogType::info;
    case VantrelLevel::notice: return standin::OSLogType::default_;
    case VantrelLevel::warning:
    case VantrelLevel::error: return standin::OSLogType::error;
    case VantrelLevel::critical: return standin::OSLogType::fault;
  }
  return standin::OSLogType::default_;
}

VantrelCenter& VantrelCenter::shared() {
  static VantrelCenter center(Environment{user_home(), &standin::Bundle::mainBundle()});
  return center;
}

VantrelCenter::VantrelCenter(Environment environment) : environment_(std::move(environment)) {
  appName_ = "VantrelKit";
  if (environment_.bundle != nullptr) {
    appName_ = environment_.bundle->stringForInfoDictionaryKey("CFBundleName").value_or(appName_);
  }
  // The worker and the preparer read appName_ and environment_ without a lock, so both must be set
  // before either thread starts.
  worker_ = std::thread([this] { run(); });
  startPreparation();
}

VantrelCenter::~VantrelCenter() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the lock so that the worker cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  queue_changed_.notify_all();
  // The worker ends once no preparation is running; only it starts new ones.
  worker_.join();
  for (auto& preparer : preparers_) preparer.join();
  // Safe to touch from this thread because the worker, which otherwise uses the handle, has been
  // joined.
  if (fileHandle_ != nullptr) std::fclose(fileHandle_);
}

std::filesystem::path VantrelCenter::logDirectory() const {
  return environment_.home / "Library" / "Logs" / appName_;
}

std::string VantrelCenter::timestamp(std::chrono::system_clock::time_point instant) {
  // The distance from the floored second lies in 0 to 999999, even before the epoch. 42007
  // microseconds split into 42 and 7 and print as ".042007".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          instant.time_since_epoch() -
                          std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch())
                          .count();
  std::array<char, 24> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03d%03d", static_cast<int>(micros / 1000),
                static_cast<int>(micros % 1000));
  return local_time(instant, "%Y-%m-%d %H:%M:%S") + fraction.data();
}

void VantrelCenter::log(VantrelLevel level, std::string message,
                        std::chrono::system_clock::time_point happened) {
  submit(level, std::move(message), happened);
}

void VantrelCenter::submit(VantrelLevel level, std::string message,
                           std::optional<std::chrono::system_clock::time_point> happened) {
  // Without an explicit time the clock is read when the worker reaches the line, so the stamp can
  // be later than the call.
  enqueue([this, level, message = std::move(message), happened] {
    write(level, message, happened.value_or(environment_.now()));
  });
}

void VantrelCenter::enqueue(Work work) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
    // Counted under the same lock as the push, so submitted_ and done_ can be compared to tell how
    // far the worker has got.
    ++submitted_;
  }
  queue_changed_.notify_all();
}

void VantrelCenter::flush() {
  std::unique_lock lock(queue_mutex_);
  // Work queued after this point does not lengthen the wait: with 5 submitted and 3 done it
  // returns once done_ reaches 5. Calling this from a work item would block forever, as that item
  // is not yet counted as done.
  const auto target = submitted_;
  queue_changed_.wait(lock, [&] { return done_ >= target; });
}

void VantrelCenter::waitUntilIdle() {
  std::unique_lock lock(queue_mutex_);
  // A preparer queues its installFile() work before lowering preparations_running_, so the two
  // conditions cannot both hold while a handle is still to be installed.
  queue_changed_.wait(lock, [&] { return done_ == submitted_ && preparations_running_ == 0; });
}

void VantrelCenter::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] {
        return !queue_.empty() || (stopping_ && preparations_running_ == 0);
      });
      // An empty queue after the wait means stopping with no preparation left; queued work is
      // drained before the thread ends.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs without the lock because work may itself call enqueue() or startPreparation(), which
      // take it.
      work();
    } catch (...) {
      // A failed line must not end the logger.
    }
    {
      std::lock_guard lock(queue_mutex_);
      // Failed work is counted too, otherwise flush() would wait for it forever.
      ++done_;
    }
    queue_changed_.notify_all();
  }
}

// Finds or creates the folder and the file off the queue, then hands the open file to it.
void VantrelCenter::startPreparation() {
  std::lock_guard lock(queue_mutex_);
  // With none running, every earlier preparer is past its last use of the lock: reclaim them.
  if (preparations_running_ == 0) {
    for (auto& preparer : preparers_) preparer.join();
    preparers_.clear();
  }
  ++preparations_running_;
  preparers_.emplace_back([this] {
    const auto folder = logDirectory();
    const auto file = folder / "VantrelKit.log";
    std::FILE* handle = nullptr;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::exists(file, ec)) {
      // Append mode creates the file without truncating one that appeared meanwhile. A failure
      // here shows up in the open that follows.
      if (std::FILE* created = std::fopen(file.c_str(), "a")) std::fclose(created);
    }
    if (!ec) {
      handle = open_for_append(file);
      if (handle == nullptr) ec = std::error_code(errno, std::generic_category());
    }
    if (ec) log_.log(standin::OSLogType::error, "VantrelCenter.prepareStorage() failed: " + ec.message());
    // Must come before the count is lowered: the worker may exit once the queue is empty and no
    // preparation runs, and the handle would then never be installed.
    enqueue([this, file, handle] { installFile(file, handle); });
    {
      std::lock_guard done(queue_mutex_);
      --preparations_running_;
    }
    queue_changed_.notify_all();
  });
}

void VantrelCenter::installFile(std::filesystem::path file, std::FILE* handle) {
  // The path is kept even without a handle, so write() stops using the console and
  // openHandleIfNeeded() retries the open on the next line.
  currentFileURL_ = std::move(file);
  if (handle == nullptr) return;
  if (fileHandle_ != nullptr) std::fclose(fileHandle_);
  fileHandle_ = handle;
}

void VantrelCenter::write(VantrelLevel level, const std::string& message,
                          std::chrono::system_clock::time_point happened) {
  const std::error_code unopened = openHandleIfNeeded();
  // Rotation is queued behind the work already waiting, so this line still goes to the current
  // file.
  rotateIfOversized(ROTATION_LIMIT);
  const std::string line =
      timestamp(happened) + " [" + std::string(text(level)) + "] " + message + "\n";
  if (log_.isEnabled(unifiedLogType(level))) log_.log(unifiedLogType(level), line);
  if (!currentFileURL_) {
    // Storage is not prepared yet.
    std::ostream& console = environment_.console != nullptr ? *environment_.console : std::cout;
    console << "[VantrelKit] " << line << '\n';
    console.flush();
    return;
  }
  const std::error_code failure = fileHandle_ != nullptr ? append_line(fileHandle_, line) : unopened;
  if (failure) writeToStandardError(line, failure);
}

void VantrelCenter::writeToStandardError(const std::string& line, const std::error_code& failure) {
  std::ostream& errors = environment_.errors != nullptr ? *environment_.errors : std::cerr;
  if (!reportedUnwritable_) {
    reportedUnwritable_ = true;
    errors << "[VantrelKit] Cannot write the log file " << currentFileURL_->string() << ": "
           << failure.message() << "; writing to standard error instead\n";
  }
  errors << "[VantrelKit] " << line << '\n';
  errors.flush();
}

std::error_code VantrelCenter::openHandleIfNeeded() {
  if (fileHandle_ != nullptr || !currentFileURL_) return {};
  fileHandle_ = open_for_append(*currentFileURL_);
  if (fileHandle_ == nullptr) return {errno, std::generic_category()};
  return {};
}

void VantrelCenter::rotateIfOversized(std::uintmax_t limit) {
  std::error_code ec;
  if (!currentFileURL_ || !std::filesystem::exists(*currentFileURL_, ec)) return;
  const auto size = std::filesystem::file_size(*currentFileURL_, ec);
  if (ec) {
    log_.log(standin::OSLogType::error, "VantrelCenter.rotateIfOversized() failed: " + ec.message());
    return;
  }
  // One rotation at a time: lines queued before it runs find the same oversized file.
  if (size > limit && !rotationScheduled_) {
    rotationScheduled_ = true;
    enqueue([this] { rotateLog(); });
  }
}

void VantrelCenter::rotateLog() {
  // Cleared before anything can fail, so a later line can schedule another attempt if the rename
  // does not succeed.
  rotationScheduled_ = false;
  if (!currentFileURL_) return;
  const auto folder = currentFileURL_->parent_path();
  const std::string stem = "VantrelKit_" + local_time(environment_.now(), "%Y-%m-%d_%H-%M-%S");
  // Never overwrite a file an earlier rotation made within the same second.
  std::filesystem::path target = folder / (stem + ".log");
  // Tries stem.log, then stem-2.log, stem-3.log and so on until a name is free.
  for (int n = 2; std::filesystem::exists(target); ++n) {
    target = folder / (stem + "-" + std::to_string(n) + ".log");
  }
  std::error_code ec;
  std::filesystem::rename(*currentFileURL_, target, ec);
  if (ec) {
    log_.log(standin::OSLogType::error, "VantrelCenter.rotateLog() failed: " + ec.message());
    return;
  }
  // Until the new handle is installed, lines keep going through the old one, which still refers to
  // the renamed file.
  startPreparation();
}

}  // namespace kestrovia::vantrelkit
