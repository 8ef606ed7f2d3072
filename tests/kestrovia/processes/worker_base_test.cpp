#include "kestrovia/processes/worker_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "debug_tools.h"

namespace {

// Runs body in a forked child and returns its exit status (the child exits with body's result).
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WorkerModuleSetUp, VerboseIsOffAfterward) {
  const int status = in_child([] {
    DebugTools::verbose = true;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 10;
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    kestrovia::set_up_processes_module();
    DebugTools::dprint("must not appear");
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
    ::close(pipe_fds[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    return n > 0 && std::string(buffer) == "shown\n" && !DebugTools::verbose ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// Printing succeeds without output when the process was started without its streams.
TEST(WorkerModuleSetUp, MissingStreamsBecomeTheNullDevice) {
  const int status = in_child([] {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    kestrovia::set_up_processes_module();
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 || ::fcntl(STDERR_FILENO, F_GETFD) == -1) return 1;
    for (int i = 0; i < 1000; ++i) {
      if (std::printf("line %d\n", i) < 0 || std::fprintf(stderr, "error %d\n", i) < 0) return 2;
    }
    if (std::fflush(stdout) != 0 || std::fflush(stderr) != 0 || std::ferror(stdout) || std::ferror(stderr)) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A complete line reaches a pipe while the process is still running, without a flush.
TEST(WorkerModuleSetUp, StreamsAreLineBuffered) {
  for (const int stream_fd : {STDOUT_FILENO, STDERR_FILENO}) {
    int output[2], release[2];
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(output[1], stream_fd);
      kestrovia::set_up_processes_module();
      std::fputs("first line\npartial", stream_fd == STDOUT_FILENO ? stdout : stderr);
      [[maybe_unused]] const ssize_t marked = ::write(stream_fd, "|", 1);  // past the stream's buffer
      char byte;
      [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);  // wait for the parent
      ::_exit(0);
    }
    ::close(output[1]);
    std::string seen;
    char byte;
    while (::read(output[0], &byte, 1) == 1 && byte != '|') seen += byte;
    EXPECT_EQ(seen, "first line\n") << "stream " << stream_fd;
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {output[0], release[0], release[1]}) ::close(fd);
  }
}

// The application program runs a worker when started with the marker, and refuses a class
// it does not know before anything of the application is built.
TEST(WorkerEntry, ApplicationRecognisesTheWorkerMarker) {
  const std::string app = std::string(KESTROVIA_BINARY_DIR) + "/src/kestrovia_app";
  FILE* run = ::popen((app + " --kestrovia-worker=NoSuchWorker 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, run)) output += buffer;
  const int status = ::pclose(run);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(output, "kestrovia: unknown worker class \"NoSuchWorker\"\n");
}

}  // namespace
