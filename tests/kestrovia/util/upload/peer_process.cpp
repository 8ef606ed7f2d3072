/*
 * Runs helper programs as child processes and talks to them through pipes. After each spawn the
 * parent closes its copy of the child's pipe ends, so a read that returns 0 means the child's side
 * is closed. A one-shot run feeds input from a thread while it collects output, then reaps the
 * child. The server classes instead read until the child has told its port, keep the pid, and
 * terminate and reap the child in their destructors. The user pool combines both: a server member,
 * and one-shot scripts run against it.
 */
#include "peer_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace kestrovia::testing {
namespace {

// The result points into the strings of argv, so that vector must stay alive and unchanged until
// the spawn call returns. The closing null ends the list, as exec requires: two arguments give
// three entries.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// An exit code of 3 gives 3. A child ended by a signal gives -1, and so does a failed waitpid.
int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv_in, const std::string& input) {
  // The spawn call takes mutable char pointers, so it works on a copy of the caller's strings.
  std::vector<std::string> argv = argv_in;
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // A child that kept the write end of its own input pipe would never see end-of-file on standard
  // input.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  pid_t pid = 0;
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the parent holds this write end, the read loop below cannot reach end-of-file.
  close(out_pipe[1]);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // Writing happens beside reading because a child that fills its output pipe while the parent is
  // still blocked on input would stall both. Holding input by reference works since the thread is
  // joined before the function returns. The close gives the child its end-of-file, also for empty
  // input.
  std::thread writer([fd = in_pipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  writer.join();
  result.status = wait_status(pid);
  return result;
}

std::string tool_path(const std::string& script) {
  return std::string(KESTROVIA_SOURCE_DIR) + "/tests/tools/" + script;
}

std::vector<std::string> tool_command(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", tool_path(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> aws_peer_command(const std::vector<std::string>& args) {
  return tool_command("aws_peer.py", args);
}

PortPeer::PortPeer(std::vector<std::string> argv) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // Reading one byte at a time stops exactly at the newline. End-of-file before any character
  // leaves port empty, which counts as a failed start.
  std::string port;
  char c;
  while (rc == 0 && read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
  close(out[0]);
  if (rc != 0 || port.empty()) throw std::runtime_error("peer did not start: " + argv.at(1));
  base_ = "http://127.0.0.1:" + port;
}

PortPeer::~PortPeer() {
  kill(pid_, SIGTERM);
  wait_status(pid_);
}

MotoServer::MotoServer() {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go into one pipe, so the announcement is found whichever stream carries
  // it.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> argv = {"moto_server", "-H", "127.0.0.1", "-p", "0"};
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  if (rc != 0) {
    close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start moto_server: ") + std::strerror(rc));
  }
  // The server announces its address ("Running on http://127.0.0.1:<port>") once bound.
  const std::regex announced(R"(Running on (http://127\.0\.0\.1:[0-9]+))");
  std::string log;
  char buffer[1024];
  std::smatch match;
  while (!std::regex_search(log, match, announced)) {
    ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The destructor does not run when a constructor throws, so the pipe and the child are cleaned
    // up here.
    if (n <= 0) {
      close(err_pipe[0]);
      kill(pid_, SIGKILL);
      wait_status(pid_);
      throw std::runtime_error("moto_server ended before it was ready:\n" + log);
    }
    log.append(buffer, static_cast<std::size_t>(n));
  }
  // The match refers into log, so the address is copied out before log goes away.
  endpoint_ = match[1];
  drain_ = std::thread([fd = err_pipe[0]] {
    char sink[4096];
    for (;;) {
      ssize_t n = read(fd, sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    close(fd);
  });
}

MotoServer::~MotoServer() {
  // The order matters: drain_ ends only when the pipe reports end-of-file, so the server must be
  // stopped before the join.
  kill(pid_, SIGTERM);
  wait_status(pid_);
  drain_.join();
}

MotoUserPool::MotoUserPool() {
  // Set before the script starts, because a spawned child receives the environment as it is at
  // that moment.
  setenv("AWS_ENDPOINT_URL", moto_.endpoint().c_str(), 1);
  auto setup = run_program(tool_command("identity_peer.py", {"setup", moto_.endpoint()}));
  if (setup.status != 0) throw std::runtime_error("the user pool could not be set up: " + setup.out);
  pool_ = nlohmann::json::parse(setup.out);
}

// This body runs before the members are destroyed, so the variable is gone before the server
// stops.
MotoUserPool::~MotoUserPool() { unsetenv("AWS_ENDPOINT_URL"); }

bool MotoUserPool::signs_in(const std::string& username, const std::string& password) const {
  const auto signin =
      tool_command("identity_peer.py", {"signin", endpoint(), (*this)["client_id"], username, password});
  return run_program(signin).status == 0;
}

}  // namespace kestrovia::testing
