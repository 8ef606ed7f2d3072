/*
 * Keeps the system extensions of a root folder: their installed bundles, a JSON record of state
 * and pid, and the processes they run as. Methods that change anything take the lock file, read
 * the whole record, act on bundles and processes, and write the record back, while list() and
 * find() read without the lock. A new extension waits until approve_waiting() enables and starts
 * it; start_enabled() later restarts enabled ones that are not running. Processes are launched
 * through start_daemon() and recognised later by pid together with executable path.
 */
#include "standin/macos_system/system_extensions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace standin::macos_system {
namespace fs = std::filesystem;
namespace {

// How long a process may take to end after SIGTERM before SIGKILL follows. The record lock is held
// during this wait.
constexpr auto STOP_GRACE = std::chrono::seconds(3);

// An exclusive lock on the record for one read-modify-write.
class RecordLock {
 public:
  // The lock needs a file of its own: write_records replaces extensions.json by renaming, so a
  // lock on that file would stay with the old one and not exclude a process opening the new one.
  explicit RecordLock(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // Daemons are started while the lock is held, and a flock lasts as long as any inherited
    // descriptor of it stays open, so the descriptor must not survive into them.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the lock.
  ~RecordLock() { ::close(fd_); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  int fd_ = -1;
};

// A missing file, invalid JSON or a document without "extensions" gives an empty list. Entries
// without a bundle id are skipped, and other absent fields get empty or zero defaults.
std::vector<ExtensionRecord> read_records(const fs::path& file) {
  std::vector<ExtensionRecord> records;
  std::ifstream in(file);
  if (!in) return records;
  const auto document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object() || !document.contains("extensions")) return records;
  for (const auto& item : document["extensions"]) {
    ExtensionRecord record;
    record.bundle_id = item.value("bundle_id", "");
    record.state = item.value("state", "");
    record.executable = item.value("executable", "");
    record.pid = item.value("pid", 0);
    if (!record.bundle_id.empty()) records.push_back(std::move(record));
  }
  return records;
}

// The caller must hold the record lock, since the temporary name is fixed and two writers would
// share it.
void write_records(const fs::path& file, const std::vector<ExtensionRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) {
    list.push_back({{"bundle_id", record.bundle_id},
                    {"state", record.state},
                    {"executable", record.executable.string()},
                    {"pid", record.pid}});
  }
  const fs::path temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << nlohmann::json{{"extensions", list}}.dump(2) << '\n';
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The stream is closed by now, so its buffer has been written out. Renaming swaps the file in
  // one step, and readers without the lock see either the old record or the new one.
  fs::rename(temporary, file);
}

void stop_process(ExtensionRecord& record) {
  // The executable is compared as well because the system may have given the recorded pid to
  // another program since.
  if (record.pid > 0 && SystemExtensions::runs(record.pid, record.executable)) {
    ::kill(record.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    // The daemon is not a child of this process, so waitpid cannot report its end; its /proc entry
    // is polled instead.
    while (SystemExtensions::runs(record.pid, record.executable) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (SystemExtensions::runs(record.pid, record.executable)) ::kill(record.pid, SIGKILL);
  }
  record.pid = 0;
}

// An approved extension whose program cannot be started stays approved and not running;
// the next start of the system tries again.
void start_process(ExtensionRecord& record) {
  if (record.pid > 0 && SystemExtensions::runs(record.pid, record.executable)) return;
  try {
    record.pid = start_daemon(record.executable);
  } catch (const std::exception&) {
    record.pid = 0;
  }
}

}  // namespace

SystemExtensions::SystemExtensions(fs::path root) : root_(std::move(root)) {}

fs::path SystemExtensions::folder() const { return root_ / "Library" / "SystemExtensions"; }

std::vector<ExtensionRecord> SystemExtensions::list() const { return read_records(folder() / "extensions.json"); }

std::optional<ExtensionRecord> SystemExtensions::find(const std::string& bundle_id) const {
  for (auto& record : list()) {
    if (record.bundle_id == bundle_id) return record;
  }
  return std::nullopt;
}

ExtensionRecord SystemExtensions::activate(const fs::path& app_bundle, const std::string& bundle_id) {
  const fs::path source = app_bundle / "Contents" / "Library" / "SystemExtensions" / (bundle_id + ".systemextension");
  if (!fs::is_directory(source)) throw std::runtime_error("no extension " + bundle_id + " in " + app_bundle.string());
  // Called for its exception alone: a bundle without exactly one program is rejected before the
  // installed copy or the record is touched.
  bundle_executable(source);

  RecordLock lock(folder() / "extensions.lock");
  auto records = read_records(folder() / "extensions.json");
  // Points into `records`, so the vector must not grow after the pointer has been set for the last
  // time.
  ExtensionRecord* record = nullptr;
  for (auto& existing : records) {
    if (existing.bundle_id == bundle_id) record = &existing;
  }
  if (record == nullptr) {
    records.push_back({bundle_id, STATE_WAITING, {}, 0});
    record = &records.back();
  }
  // This has to precede the removal: once the program file is deleted, the /proc link no longer
  // equals the recorded path, runs() would say no and the old process would be left running.
  stop_process(*record);
  const fs::path installed = folder() / (bundle_id + ".systemextension");
  fs::remove_all(installed);
  fs::copy(source, installed, fs::copy_options::recursive);
  record->executable = bundle_executable(installed);
  // Replacing an enabled extension keeps its approval and starts the new copy at once; a waiting
  // one is installed but not started.
  if (record->state == STATE_ENABLED) start_process(*record);
  write_records(folder() / "extensions.json", records);
  return *record;
}

void SystemExtensions::approve_waiting() {
  RecordLock lock(folder() / "extensions.lock");
  auto records = read_records(folder() / "extensions.json");
  for (auto& record : records) {
    if (record.state != STATE_WAITING) continue;
    record.state = STATE_ENABLED;
    start_process(record);
  }
  write_records(folder() / "extensions.json", records);
}

// Stops the process, deletes the bundle and drops the record. Returns false when the id is not
// recorded.
bool SystemExtensions::deactivate(const std::string& bundle_id) {
  RecordLock lock(folder() / "extensions.lock");
  auto records = read_records(folder() / "extensions.json");
  bool found = false;
  for (auto it = records.begin(); it != records.end();) {
    if (it->bundle_id != bundle_id) {
      ++it;
      continue;
    }
    found = true;
    stop_process(*it);
    fs::remove_all(folder() / (bundle_id + ".systemextension"));
    it = records.erase(it);
  }
  write_records(folder() / "extensions.json", records);
  return found;
}

// A recorded pid that no longer belongs to the extension's program, as after a reboot, is replaced
// by that of a new process; running ones are left alone.
void SystemExtensions::start_enabled() {
  RecordLock lock(folder() / "extensions.lock");
  auto records = read_records(folder() / "extensions.json");
  for (auto& record : records) {
    if (record.state == STATE_ENABLED) start_process(record);
  }
  write_records(folder() / "extensions.json", records);
}

// Compares the kernel's link to the running program with the given path. A process that is gone,
// or whose link cannot be read, counts as not running.
bool SystemExtensions::runs(pid_t pid, const fs::path& executable) {
  if (pid <= 0) return false;
  std::error_code error;
  const fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return false;
  // The kernel's path has its symbolic links resolved, so the recorded one must be resolved too
  // before comparing.
  return running == fs::weakly_canonical(executable, error);
}

fs::path bundle_executable(const fs::path& bundle) {
  std::vector<fs::path> programs;
  std::error_code error;
  // With the error code, a missing folder yields no entries and ends in the same exception as an
  // empty one.
  for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "MacOS", error)) {
    if (entry.is_regular_file()) programs.push_back(entry.path());
  }
  if (programs.size() != 1) throw std::runtime_error("no single program in " + (bundle / "Contents" / "MacOS").string());
  return programs.front();
}

// Forks twice, so that the daemon is not a child of the caller and leaves no zombie for it to
// collect. Returns the daemon's pid once its execve has succeeded, and throws otherwise.
pid_t start_daemon(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> text{program.string()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `text`, which must not change from here until execve.
  for (auto& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The middle child reports the grandchild's pid, or an errno, through this pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    ::setsid();
    // This second pipe tells whether execve worked. Its write end closes on a successful exec, so
    // end of file means success, while a failure sends the errno.
    int exec_report[2];
    if (::pipe2(exec_report, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // A fresh process: default signal dispositions and no blocked signals, whatever the
      // starting thread had.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // The standard streams go to /dev/null and the report pipe moves to descriptor 3, so that
      // everything from 4 up can be closed. dup2 clears close-on-exec, so it is set again;
      // otherwise a started daemon would hold the pipe open and the read below would not end.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::dup2(exec_report[1], 3);
      ::close_range(4, ~0U, 0);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::execve(argv[0], argv.data(), environ);
      // Saved first, because write may change errno.
      const int failure = errno;
      [[maybe_unused]] ssize_t n = ::write(3, &failure, sizeof failure);
      ::_exit(127);
    }
    ::close(exec_report[1]);
    // A positive answer is the daemon's pid, a negative one an errno: a missing program gives
    // ENOENT, 2, sent as -2.
    long long answer = grandchild;
    if (grandchild > 0) {
      int failure = 0;
      ssize_t n;
      do {
        n = ::read(exec_report[0], &failure, sizeof failure);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof failure)) answer = -failure;
    } else {
      answer = -errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &answer, sizeof answer);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // Collects the middle child. Waiting before reading cannot block it, as its few bytes fit in the
  // pipe's buffer.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  long long answer = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &answer, sizeof answer);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A short read means the middle child ended without reporting, for example when its own pipe
  // could not be made.
  if (n != static_cast<ssize_t>(sizeof answer) || answer == 0) {
    throw std::runtime_error("cannot start " + program.string());
  }
  if (answer < 0) {
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(static_cast<int>(-answer)));
  }
  return static_cast<pid_t>(answer);
}

}  // namespace standin::macos_system
