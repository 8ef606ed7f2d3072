#include "standin/system_programs/program_runner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace standin::system_programs {
namespace {
namespace fs = std::filesystem;

const fs::path SH = "/bin/sh";

TEST(PosixProgramRunner, CapturesBothStreamsAndExitStatus) {
  PosixProgramRunner runner;
  // Enough output on both streams to fill a pipe, so a reader that drains only one deadlocks.
  auto done = runner.run({SH, {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"}}, {});
  EXPECT_EQ(done.exit_status, 3);
  EXPECT_EQ(done.standard_output, std::string(200000, 'o'));
  EXPECT_EQ(done.standard_error, std::string(200000, 'e'));
}

TEST(PosixProgramRunner, ArgumentsAreNotInterpretedByAShell) {
  PosixProgramRunner runner;
  auto done = runner.run({"/bin/echo", {"$(touch /tmp/never)", "a;b", "*"}}, {});
  EXPECT_EQ(done.standard_output, "$(touch /tmp/never) a;b *\n");
}

TEST(PosixProgramRunner, StartFailures) {
  PosixProgramRunner runner;
  EXPECT_THROW(runner.run({"/nonexistent/program", {}}, {}), StartError);
  EXPECT_THROW(runner.run({"sh", {"-c", "true"}}, {}), StartError);
  EXPECT_THROW(runner.launch_detached({"/nonexistent/program", {}}), StartError);
  EXPECT_THROW(runner.launch_detached({"echo", {}}), StartError);
}

TEST(PosixProgramRunner, KillsAProgramPastItsTimeLimit) {
  PosixProgramRunner runner;
  EXPECT_THROW(runner.run({SH, {"-c", "sleep 30"}}, {std::chrono::milliseconds(200), Output::capture}), TimedOut);
  // A program that closes its output but keeps running is still bounded.
  EXPECT_THROW(runner.run({SH, {"-c", "exec >&- 2>&-; sleep 30"}}, {std::chrono::milliseconds(200), Output::capture}),
               TimedOut);
  EXPECT_THROW(runner.run({SH, {"-c", "sleep 30"}}, {std::chrono::milliseconds(200), Output::inherit}), TimedOut);
}

TEST(PosixProgramRunner, DetachedLaunchReturnsBeforeTheProgramEnds) {
  char pattern[] = "/tmp/runner-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path gate = dir / "gate", marker = dir / "marker";
  PosixProgramRunner runner;
  // The child waits for a file this test creates only after the launch returned.
  runner.launch_detached({SH, {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; echo ran > \"$1\"", gate.string(),
                               marker.string()}});
  std::ofstream(gate) << "";
  for (int i = 0; i < 1200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(dir);
}

// A program, run or launched, inherits the standard streams and nothing else: here not a
// socket opened without close-on-exec either. The shell reports which of the numbers it
// holds open, with built-ins that open no descriptor themselves.
TEST(PosixProgramRunner, ProgramsInheritOnlyTheStandardStreams) {
  char pattern[] = "/tmp/runner-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int stray = ::dup2(socket_fd, 600);  // the copy has no close-on-exec either
  ASSERT_EQ(stray, 600);
  const std::string script =
      "out=$1; shift; for n in \"$@\"; do if [ -e /proc/$$/fd/$n ]; then echo $n >> \"$out\"; fi; done; "
      "echo end >> \"$out\"";
  const std::vector<std::string> numbers = {"0", "1", "2", std::to_string(socket_fd), "600"};
  PosixProgramRunner runner;
  for (const char* how : {"capture", "inherit", "detached"}) {
    const fs::path report = dir / how;
    Invocation invocation{SH, {"-c", script, "sh", report.string()}};
    invocation.args.insert(invocation.args.end(), numbers.begin(), numbers.end());
    if (std::string(how) == "detached") {
      runner.launch_detached(invocation);
    } else {
      runner.run(invocation, {std::chrono::milliseconds(30000), how == std::string("capture") ? Output::capture
                                                                                               : Output::inherit});
    }
    std::string text;
    for (int i = 0; i < 1200 && text.find("end") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(report);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text, "0\n1\n2\nend\n") << how;
  }
  ::close(stray);
  ::close(socket_fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace standin::system_programs
