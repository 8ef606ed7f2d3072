/*
 * Starts programs on POSIX and reports how they went. run() waits: it spawns the program in its
 * own process group, drains its output through two pipes, then polls for its exit, with one
 * deadline over both stages. launch_detached() forks twice so the program is not its child, and
 * learns through a pipe only whether exec worked. Both hold pipe ends in owning objects, so an
 * exception closes them.
 */
#include "standin/system_programs/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace standin::system_programs {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, where -1 means none. Moving leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is created, leaving no moment in which a program started by
  // another thread could inherit an end. launch_detached() also relies on it to notice a
  // successful exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError(std::string("cannot create a pipe: ") + std::strerror(errno));
  Pipe p;
  p.read_end = Fd(fds[0]);
  p.write_end = Fd(fds[1]);
  return p;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// argv storage that stays valid while the child is being started.
class Argv {
 public:
  explicit Argv(const Invocation& invocation) {
    text_.push_back(invocation.program.string());
    text_.insert(text_.end(), invocation.args.begin(), invocation.args.end());
    // Pointers are taken only once text_ is complete, because a growing vector moves its strings
    // and would leave them dangling. The closing null marks the end of the list for exec.
    for (auto& arg : text_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }
  const char* program() const { return text_.front().c_str(); }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// Neither posix_spawn nor execve searches PATH, so a bare name would be looked up in the current
// folder.
void require_absolute(const Invocation& invocation) {
  if (!invocation.program.is_absolute()) {
    throw StartError("program must be given by absolute path: " + invocation.program.string());
  }
}

// The program inherits the standard streams and no other descriptor of this process, with
// or without close-on-exec: a listening socket that leaked into a program would keep its
// port open after the application closed it.
void close_inherited_descriptors(SpawnActions& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    throw StartError("cannot prepare the program's descriptors");
  }
#else
#error "starting programs without inherited descriptors needs posix_spawn_file_actions_addclosefrom_np"
#endif
}

// In a forked child: closes every descriptor above standard error but keep (up to highest
// where the kernel cannot close ranges). Only system calls, as the child of a threaded
// process may make no others.
void close_descriptors_except(int keep, int highest) {
  // With keep at 3 there is nothing below it to close, and a range from 3 to 2 would be refused.
  // With keep at 7 this closes 3 to 6, and the next line closes 8 and up.
  const bool below = keep <= STDERR_FILENO + 1 || ::close_range(STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (below && ::close_range(keep + 1, ~0U, 0) == 0) return;
  // Closing a descriptor that is already closed only returns an error, so it does not matter if
  // part of the range was done above.
  for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Follows the shell's convention for signals: a program ended by SIGKILL (9) gives 137.
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends the child's whole process group.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Capped at 1000 ms so that the value fits poll's int: 2500 ms left gives 1000, and a passed
  // deadline gives 0, which makes poll return at once.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

// Wraps each word in single quotes so that word limits show in messages: /bin/ls with -l becomes
// '/bin/ls' '-l'.
std::string describe(const Invocation& invocation) {
  std::string text;
  auto quote = [&text](const std::string& word) {
    text.push_back('\'');
    text.append(word);
    text.push_back('\'');
  };
  quote(invocation.program.string());
  for (const auto& arg : invocation.args) {
    text.push_back(' ');
    quote(arg);
  }
  return text;
}

Completed PosixProgramRunner::run(const Invocation& invocation, const RunOptions& options) {
  require_absolute(invocation);
  const bool capture = options.output == Output::capture;
  Pipe out, err;
  if (capture) {
    out = make_pipe();
    err = make_pipe();
  }
  SpawnActions actions;
  // A process group of its own, so that a time-out ends whatever the program started too.
  SpawnAttributes attributes;
  // Without this flag the group set on the next line would be ignored.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
  }
  // File actions run in the order they were added, so this one comes after the dup2 calls;
  // earlier, it would close the pipe ends they copy from.
  close_inherited_descriptors(actions);
  Argv argv(invocation);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv.program(), actions.get(), attributes.get(), argv.get(), environ);
  // posix_spawn returns its error number, so the message uses rc and not errno.
  if (rc != 0) throw StartError("cannot start " + invocation.program.string() + ": " + std::strerror(rc));
  // The parent must drop its write ends, or the reads below would never reach end of file. Without
  // capture both are already empty.
  out.write_end.reset();
  err.write_end.reset();

  const auto deadline = Clock::now() + options.time_limit;
  // Kills and reaps first, then returns the exception for the caller to throw, so no child is left
  // behind.
  auto timed_out = [&] {
    kill_and_reap(pid);
    return TimedOut(describe(invocation) + " timed out after " +
                    std::to_string(options.time_limit.count()) + " ms");
  };

  Completed result;
  if (capture) {
    std::array<Fd*, 2> fds{&out.read_end, &err.read_end};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    // Both pipes are drained together, since a program blocked on a full error pipe would never
    // finish its output. The loop ends when each pipe is closed by all its holders, including
    // processes the program started.
    while (fds[0]->get() >= 0 || fds[1]->get() >= 0) {
      std::array<pollfd, 2> polled{};
      // poll skips a negative descriptor and leaves its revents at 0, so a finished pipe needs no
      // special case.
      for (int i = 0; i < 2; ++i) polled[i] = {fds[i]->get(), POLLIN, 0};
      int ready = ::poll(polled.data(), polled.size(), remaining_ms(deadline));
      if (ready < 0 && errno != EINTR) {
        kill_and_reap(pid);
        throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
      }
      // A zero result may come just from the 1000 ms cap, so the clock decides whether time is up.
      if (ready == 0 && Clock::now() >= deadline) throw timed_out();
      for (int i = 0; i < 2; ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          // End of file or a real read error retires this pipe; an interrupted read is tried again
          // on the next round.
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i]->reset();
        }
      }
    }
  }
  for (;;) {
    int status = 0;
    // Closed output does not mean the program has exited. WNOHANG returns 0 while it runs, so the
    // deadline is still checked about every 5 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_status = exit_status_of(status);
      return result;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
    if (Clock::now() >= deadline) throw timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PosixProgramRunner::launch_detached(const Invocation& invocation) {
  require_absolute(invocation);
  // Built before fork, because allocating memory in the child of a threaded process could hang on
  // a lock held by another thread.
  Argv argv(invocation);
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  Pipe report = make_pipe();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  // Bounds the fallback closing loop: a limit of 1024 gives 1023, while an unknown or very large
  // one gives 65535.
  const int highest = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) - 1 : 65535;
  pid_t child = ::fork();
  if (child < 0) throw StartError(std::string("cannot fork: ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    // The second fork lets the middle process exit at once. The program is then adopted by the
    // system, and as it does not lead the session it cannot gain a controlling terminal by opening
    // one.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      close_descriptors_except(report.write_end.get(), highest);  // the report closes on exec
      ::execve(argv.program(), argv.get(), environ);
      // Saved at once, before write can change errno.
      int error = errno;
      [[maybe_unused]] ssize_t n = ::write(report.write_end.get(), &error, sizeof error);
      ::_exit(127);
    }
    int error = errno;
    if (grandchild < 0) {
      // A failed second fork is reported through the same pipe, so the parent handles it like a
      // failed exec.
      [[maybe_unused]] ssize_t n = ::write(report.write_end.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  // Unless the parent closes its own copy, the read below would wait forever after a successful
  // exec.
  report.write_end.reset();
  int status = 0;
  // Waits only for the middle process, which exits right after forking.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A full int is the errno of a failed start; 0 bytes mean that exec closed the pipe and the
  // program is running.
  if (n == static_cast<ssize_t>(sizeof error)) {
    throw StartError("cannot start " + invocation.program.string() + ": " + std::strerror(error));
  }
}

ProgramRunner& system_runner() {
  // Created on the first call and shared by all callers; the language makes that first call
  // thread-safe.
  static PosixProgramRunner runner;
  return runner;
}

}  // namespace standin::system_programs
