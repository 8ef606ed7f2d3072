#include "kestrovia/util/upload/reachability_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrovia {
namespace {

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

// Waits for the child until the deadline; kills and reaps it when the deadline passes.
bool exited_with_success(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ProbeCommand ping_probe(const std::string& host) {
  if (host.empty() || host.front() == '-') throw std::invalid_argument("probe host is not a host name: " + host);
  for (const char* candidate : {"/sbin/ping", "/bin/ping", "/usr/bin/ping"}) {
    if (access(candidate, X_OK) == 0) return {candidate, {"-c", "4", host}};
  }
  throw std::runtime_error("no ping program found (/sbin/ping, /bin/ping, /usr/bin/ping)");
}

bool check_internet_connection(const ProbeCommand& probe) {
  if (!probe.program.is_absolute()) {
    throw std::runtime_error("probe program must be given by absolute path: " + probe.program.string());
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(probe.program.string());
  argv_text.insert(argv_text.end(), probe.args.begin(), probe.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv_text.front().c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + probe.program.string() + ": " + std::strerror(rc));
  }
  return exited_with_success(pid, probe.time_limit);
}

}  // namespace kestrovia
