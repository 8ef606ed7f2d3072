/*
 * Starts workers by running this same executable again, and runs the worker's side in the new
 * process. start() encodes the fields, writes them with the descriptor numbers to a hand-over file
 * and spawns the program with two marker arguments. There run_worker_if_requested() finds the
 * markers, rebuilds the worker from the file and runs it under a ParentWatch, which ends the
 * process if its starter is gone. Back in the starter, join(), is_alive() and exitcode() learn of
 * the end through reap(), the one place that calls waitpid.
 */
#include "interprocess/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "interprocess/deadline.h"

extern char** environ;

namespace interprocess {

namespace {

constexpr std::string_view kWorkerMarker = "--kestrovia-worker=";
constexpr std::string_view kFieldsMarker = "--kestrovia-fields-fd=";
constexpr std::uint32_t kFieldsMagic = 0x3146564B;  // "KVF1"

// The new process's descriptor number of each passed one: from 3 on, in order.
int passed_number(const std::vector<int>& passed, int fd) {
  // With passed = {7, 5, 9}, descriptor 5 becomes 4. The result depends on the position alone, so
  // passed must hold fd and must not change order between here and pass().
  return 3 + static_cast<int>(std::find(passed.begin(), passed.end(), fd) - passed.begin());
}

// The pipe that tells a worker whether the process that started it still runs: only this
// process holds the write end (close-on-exec, never handed on), so the read end that every
// worker holds reports its end when this process ends, however it ends. Made once and kept
// open for the life of the process.
int parent_watch_read_end() {
  static const std::pair<UniqueFd, UniqueFd> pipe = make_pipe();
  return pipe.first.get();
}

// The hand-over file: magic, the parent watch's descriptor and the descriptors of each
// shared channel (as the new process numbers them), then the fields.
std::vector<std::uint8_t> handover_bytes(const HandleTable& handles, const std::vector<int>& passed,
                                         const std::vector<std::uint8_t>& fields) {
  // These numbers carry no tags; run_worker_if_requested() reads them back in exactly this order.
  // Only copying writes are used, so bytes() is the whole message.
  Writer out;
  out.u32(kFieldsMagic);
  out.u32(static_cast<std::uint32_t>(passed_number(passed, parent_watch_read_end())));
  out.u32(static_cast<std::uint32_t>(handles.fds().size()));
  for (const auto& fds : handles.fds()) {
    out.u32(static_cast<std::uint32_t>(fds.size()));
    for (int fd : fds) out.u32(static_cast<std::uint32_t>(passed_number(passed, fd)));
  }
  out.raw(fields.data(), fields.size());
  return std::move(out.bytes());
}

std::vector<std::uint8_t> read_whole_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno("fstat of the worker fields");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Reads at explicit offsets because the inherited descriptor shares its file position with the
    // starter's, which stands at the end after writing.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno("read of the worker fields");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Empty when the system offers no pidfd; join() then falls back to short sleeps.
UniqueFd open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

class SpawnSettings {
 public:
  SpawnSettings() {
    if (::posix_spawn_file_actions_init(&actions_) != 0 || ::posix_spawnattr_init(&attributes_) != 0) {
      throw std::runtime_error("posix_spawn set-up failed");
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored and blocked signals survive an exec. Without this reset, a starter that ignores
    // SIGTERM would pass that on and terminate() would have no effect on the worker.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal_number);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // The new program gets exactly fds (besides standard input, output and error),
  // renumbered 3, 4, ... in order; every other descriptor is closed there.
  void pass(const std::vector<int>& fds) {
    const int count = static_cast<int>(fds.size());
    // With fds = {5, 3}, high is 6: the copies go to 6 and 7, then to 3 and 4. Moving 5 straight
    // to 3 would overwrite the descriptor meant for 4.
    int high = 3 + count;
    for (int fd : fds) high = std::max(high, fd + 1);
    rlimit limit{};
    // The highest number used is high + count - 1, so high 6 and count 2 need a limit of at least
    // 8.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(high + count) > limit.rlim_cur) {
      throw std::runtime_error("too many open descriptors to start a worker");
    }
    // Through a free range first, so that no move overwrites a descriptor still to move.
    for (int i = 0; i < count; ++i) add_dup2(fds[i], high + i);
    for (int i = 0; i < count; ++i) add_dup2(high + i, 3 + i);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also closes the temporary copies from high upwards.
    if (::posix_spawn_file_actions_addclosefrom_np(&actions_, 3 + count) != 0) {
      throw std::runtime_error("posix_spawn set-up failed");
    }
#endif
  }

  pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers refer into arguments, which outlives the call; the list must end with a null
    // pointer.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno.
    const int error = ::posix_spawn(&pid, "/proc/self/exe", &actions_, &attributes_, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "starting a worker process");
    return pid;
  }

 private:
  void add_dup2(int from, int to) {
    if (::posix_spawn_file_actions_adddup2(&actions_, from, to) != 0) throw std::runtime_error("posix_spawn set-up failed");
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void write_error_line(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// In a worker: waits on its own thread for the end of the process that started it, then
// tells the worker and, unless the worker's process is over within kParentEndedGraceSec,
// ends it. Destroying the watch stops the waiting. The lines go straight to the standard
// error descriptor, so that a stream lock held by a blocked thread cannot hold them up.
class ParentWatch {
 public:
  ParentWatch(UniqueFd watched, Process& worker)
      : watched_(std::move(watched)), worker_(&worker), worker_class_(worker.worker_class_name()) {
    auto [wake_read, wake_write] = make_pipe();
    wake_read_ = std::move(wake_read);
    wake_write_ = std::move(wake_write);
    // Started last, since watch() uses the wake pipe from its first step.
    thread_ = std::thread([this] { watch(); });
  }
  ~ParentWatch() {
    // Closing the write end wakes the poll on wake_read_, so watch() can return. Joining first
    // could block for as long as the starter runs.
    wake_write_.reset();
    thread_.join();
  }
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  // The worker's run is over: it is told nothing any more, the forced end stays armed.
  void forget_worker() {
    // tell_worker() holds the same lock during its call, so this waits for a running
    // on_parent_ended() and the worker may be destroyed afterwards.
    std::lock_guard lock(mutex_);
    worker_ = nullptr;
  }

 private:
  void watch() noexcept {
    try {
      if (!wait_for_parent_end()) return;
      write_error_line("kestrovia: worker " + worker_class_ + ": the process that started it has ended, stopping");
      tell_worker();
      // A wake-up within the grace time means the main thread has got as far as destroying the
      // watch, so the process ends by itself. Otherwise _exit() ends it without destructors or
      // stream flushing, which a blocked thread could hold up.
      if (wait_ready(wake_read_.get(), POLLIN, static_cast<int>(kParentEndedGraceSec * 1000))) return;
      write_error_line("kestrovia: worker " + worker_class_ + " did not stop in time and is ended");
    } catch (...) {
      // Goes on to the _exit(1) below as well, so a worker does not keep running unwatched.
      write_error_line("kestrovia: worker " + worker_class_ + ": watching the process that started it failed");
    }
    ::_exit(1);
  }

  // True once the starting process has ended, false when the watch is destroyed first.
  bool wait_for_parent_end() {
    for (;;) {
      pollfd entries[2] = {{wake_read_.get(), POLLIN, 0}, {watched_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw_errno("poll");
      }
      // Checked first, so a watch being destroyed wins over a starter that ends at the same
      // moment. The closed write end shows up as a hang-up, hence the test for any event.
      if (entries[0].revents != 0) return false;
      if (entries[1].revents == 0) continue;
      char byte = 0;
      const ssize_t n = ::read(watched_.get(), &byte, 1);
      // A read of 0 means that the write end is closed. EAGAIN, EINTR or a byte goes back to
      // polling; other errors count as the end.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

  void tell_worker() {
    std::lock_guard lock(mutex_);
    if (!worker_) return;
    try {
      // Runs on the watch thread, possibly while run() is still active on the main thread. An
      // exception is only reported, and the grace time still follows.
      worker_->on_parent_ended();
    } catch (const std::exception& error) {
      write_error_line("kestrovia: worker " + worker_class_ + ": stopping failed: " + error.what());
    }
  }

  UniqueFd watched_;
  UniqueFd wake_read_, wake_write_;
  std::mutex mutex_;
  Process* worker_;
  // A copy, because the lines may be written after the worker itself is destroyed.
  const std::string worker_class_;
  std::thread thread_;
};

std::string program_name() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("kestrovia");
}

}  // namespace

Process::~Process() {
  try {
    // Collects a child that has already ended, so it does not stay a zombie; a running one is
    // neither waited for nor stopped.
    reap(false);
  } catch (...) {
  }
}

void Process::start() {
  // pid_ stays set after the process ends, so this refuses a restart too; after a failed spawn it
  // is still empty.
  if (pid_) throw std::logic_error("a process can be started only once");
  HandleTable handles;
  Writer fields(&handles);
  // Must come before passed is built, because encoding the fields is what fills handles. With one
  // event on descriptors 8 and 9, passed is {handover, watch, 8, 9}, which the worker sees as 3,
  // 4, 5 and 6.
  encode_fields(fields);
  UniqueFd handover = make_anonymous_file("kestrovia-worker-fields");
  std::vector<int> passed = {handover.get(), parent_watch_read_end()};
  for (const auto& fds : handles.fds()) passed.insert(passed.end(), fds.begin(), fds.end());
  const std::vector<std::uint8_t> bytes = handover_bytes(handles, passed, std::move(fields).flatten());

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handover.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("writing the worker fields");
    done += static_cast<std::size_t>(n);
  }

  SpawnSettings settings;
  settings.pass(passed);
  pid_ = settings.spawn({program_name(), std::string(kWorkerMarker) + worker_class_name(),
                         std::string(kFieldsMarker) + std::to_string(passed_number(passed, handover.get()))});
  pidfd_ = open_pidfd(*pid_);
}

void Process::reap(bool wait) {
  // Does nothing before the start or once the exit code is known; a second waitpid on a collected
  // child would fail.
  if (!pid_ || exitcode_) return;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(*pid_, &status, wait ? 0 : WNOHANG);
    // Only with WNOHANG: the child is still running.
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("waitpid");
    }
    break;
  }
  if (WIFEXITED(status)) {
    exitcode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Signals are stored negated: exit status 2 gives 2, an end by SIGKILL gives -9.
    exitcode_ = -WTERMSIG(status);
  }
  pidfd_.reset();
}

void Process::join(std::optional<double> timeout) {
  if (!pid_) throw std::logic_error("can only join a started process");
  if (!timeout) {
    reap(true);
    return;
  }
  const Deadline deadline(timeout);
  for (;;) {
    // Comes before the deadline check, so a timeout of 0 still collects a process that has ended.
    reap(false);
    if (exitcode_ || deadline.expired()) return;
    if (pidfd_) {
      // A pidfd becomes readable when its process ends. The result is not needed, as the next
      // reap() decides.
      wait_ready(pidfd_.get(), POLLIN, deadline.remaining_ms());
    } else {
      // Sleeps 1 to 5 ms: 200 ms left gives 5, 3 gives 3, and 0 gives 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, std::max(1, deadline.remaining_ms()))));
    }
  }
}

bool Process::is_alive() {
  if (!pid_) return false;
  reap(false);
  return !exitcode_;
}

void Process::terminate() {
  // is_alive() collects an ended child first, so no signal goes to a pid that may by then belong
  // to another process.
  if (is_alive()) ::kill(*pid_, SIGTERM);
}

void Process::kill() {
  if (is_alive()) ::kill(*pid_, SIGKILL);
}

std::optional<int> Process::exitcode() {
  reap(false);
  return exitcode_;
}

// Returns none when no worker is asked for, so the program can carry on normally. Otherwise the
// result is the exit code: 0 after a normal run, 1 when run() throws, 2 when the worker cannot be
// set up.
std::optional<int> run_worker_if_requested(int argc, char** argv, const WorkerTable& workers) {
  std::optional<std::string_view> class_name;
  int fields_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with(kWorkerMarker)) class_name = argument.substr(kWorkerMarker.size());
    if (argument.starts_with(kFieldsMarker)) fields_fd = std::atoi(argv[i] + kFieldsMarker.size());
  }
  if (!class_name) return std::nullopt;

  std::unique_ptr<Process> worker;
  UniqueFd parent_watch_fd;
  for (const auto& entry : workers) {
    // If a name is listed twice, the last entry is used.
    if (entry.name == *class_name) worker = entry.make();
  }
  if (!worker) {
    std::fprintf(stderr, "kestrovia: unknown worker class \"%.*s\"\n", static_cast<int>(class_name->size()),
                 class_name->data());
    return 2;
  }
  try {
    if (fields_fd < 0) throw std::runtime_error("no worker fields given");
    UniqueFd handover(fields_fd);
    const std::vector<std::uint8_t> bytes = read_whole_file(handover.get());
    Reader in(bytes);
    if (in.u32() != kFieldsMagic) throw Damaged("damaged worker fields");
    parent_watch_fd = UniqueFd(static_cast<int>(in.u32()));
    // Fails when the number is not an open descriptor here.
    if (::fcntl(parent_watch_fd.get(), F_GETFD) == -1) throw Damaged("damaged worker fields");
    const std::uint32_t handle_count = in.u32();
    // Each handle takes at least the 4 bytes of its own count, so 40 remaining bytes allow at most
    // 10. Checking first keeps a damaged count from causing a huge allocation.
    if (handle_count > in.remaining() / 4) throw Damaged("damaged worker fields");
    std::vector<std::vector<int>> fds(handle_count);
    for (auto& handle_fds : fds) {
      const std::uint32_t fd_count = in.u32();
      if (fd_count > in.remaining() / 4) throw Damaged("damaged worker fields");
      handle_fds.resize(fd_count);
      for (int& fd : handle_fds) fd = static_cast<int>(in.u32());
    }
    // Lives until the end of this block, when descriptors that no field has claimed are closed.
    HandleSource source(std::move(fds));
    Reader fields(in.raw(in.remaining()), &source);
    worker->decode_fields(fields);
    fields.expect_end();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrovia: worker %s cannot start: %s\n", worker->worker_class_name(), error.what());
    return 2;
  }

  // Created only after decoding, so on_parent_ended() meets a complete worker. A starter that
  // ended earlier is still noticed, because its closed pipe end stays visible.
  auto watch = std::make_unique<ParentWatch>(std::move(parent_watch_fd), *worker);
  int code = 0;
  try {
    worker->run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Process %s failed: %s\n", worker->worker_class_name(), error.what());
    code = 1;
  } catch (...) {
    std::fprintf(stderr, "Process %s failed\n", worker->worker_class_name());
    code = 1;
  }
  // The order matters: the watch must forget the worker before it is destroyed, yet stay armed
  // during the destructor and the flush, so that either one blocking after the starter's end is
  // still cut off.
  watch->forget_worker();
  worker.reset();  // waits for the worker's buffered queue items unless it released them
  std::fflush(stdout);
  watch.reset();
  return code;
}

}  // namespace interprocess
