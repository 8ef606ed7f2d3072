// A child process whose standard output is read line by line while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so a child starts with the environment this process has at that moment.
extern char** environ;

namespace kestrovia::virtualcam_testing {

// The constructor starts the child and a thread that collects its lines. mutex_ guards lines_ and
// closed_, which that thread shares with callers; pid_ and reaped_ have no lock. The thread holds
// this, so the object must stay where it is.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers go into the strings of text, which must not change until the spawn is done.
    for (auto& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of other children; the dup2 copy on the child's
    // standard output stays open. A stray write end would delay the end of file that read_lines
    // waits for.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  // The child is ended and reaped before the join, because the reader returns only at end of file
  // or on a read error.
  ~ChildProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }
  // Gives the exit status, or 128 plus the signal number: 137 after SIGKILL (9). Once reaped, the
  // pid may be reused, so reaped_ keeps the destructor from signalling it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits for a line that satisfies the test; the line, or empty text when the time ran out.
  std::string wait_for_line(const std::function<bool(const std::string&)>& test, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::string found;
    // Scans from the first line each time, so a line that came before the call is found too. The
    // test runs with mutex_ held and must not call lines().
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (test(line)) {
          found = line;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A read may end in mid-line: "ab\ncd" yields the line "ab" and leaves "cd" for the next
      // read to complete.
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Wakes waiters at once when no more lines can come, instead of letting them use up their
    // limit.
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace kestrovia::virtualcam_testing
