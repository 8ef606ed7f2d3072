// The entry program kestrovia_app run as a real process in its three roles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

const std::string kApp = std::string(KESTROVIA_BINARY_DIR) + "/src/kestrovia_app";

struct Finished {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int exit_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program with `arguments`; without `streams` its standard input, output and error
// are closed, otherwise output and error are pipes read by the caller and input is empty.
pid_t start(const std::vector<std::string>& arguments, bool streams, int* out = nullptr, int* err = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (streams) {
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> argv_text = {kApp};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kApp.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (streams) {
    close(out_pipe[1]);
    close(err_pipe[1]);
    *out = out_pipe[0];
    *err = err_pipe[0];
  }
  if (rc != 0) throw std::runtime_error("kestrovia_app could not be started");
  return pid;
}

Finished run_to_end(const std::vector<std::string>& arguments) {
  int out = -1;
  int err = -1;
  const pid_t pid = start(arguments, true, &out, &err);
  Finished finished;
  std::thread err_reader([&] { finished.err = read_all(err); });
  finished.out = read_all(out);
  err_reader.join();
  close(out);
  close(err);
  finished.status = exit_status(pid);
  return finished;
}

std::string link_of(pid_t pid, int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) of a descriptor of another process.
int access_mode(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  std::string value;
  while (info >> key >> value) {
    if (key == "flags:") return static_cast<int>(std::stoul(value, nullptr, 8) & O_ACCMODE);
  }
  return -1;
}

// True once the process holds the event loop's wake-up descriptor: its Qt application exists.
bool has_event_loop(pid_t pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == "anon_inode:[eventfd]") return true;
  }
  return false;
}

class EntryProgram : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kestrovia-entry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    app_data_ = pattern;
    setenv("LOCALAPPDATA", app_data_.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }
  void TearDown() override {
    unsetenv("KESTROVIA_STANDIN_SYSTEM");
    std::filesystem::remove_all(app_data_);
  }
  std::string app_data_;
};

// Neither role below may build anything of Qt: there is no display to build it on.
TEST_F(EntryProgram, WorkerAndRefusalStopBeforeAnyWindow) {
  const std::string refusal = "util - Error: Unsupported platform: no camera backend available\n";
  struct Case {
    const char* what;
    const char* system;  // KESTROVIA_STANDIN_SYSTEM, none when null
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {"a worker on its own persona", "Linux", {"--kestrovia-worker=ProcessCWorker"}, 2,
       "kestrovia: worker ProcessCWorker cannot start: no worker fields given\n"},
      {"a worker of a class the program lacks", nullptr, {"--kestrovia-worker=NoSuchWorker"}, 2,
       "kestrovia: unknown worker class \"NoSuchWorker\"\n"},
      {"an unsupported system", "Linux", {}, 1, refusal},
      {"another unsupported system", "FreeBSD", {"-platform", "offscreen"}, 1, refusal},
  };
  for (const auto& c : cases) {
    if (c.system != nullptr) {
      setenv("KESTROVIA_STANDIN_SYSTEM", c.system, 1);
    } else {
      unsetenv("KESTROVIA_STANDIN_SYSTEM");
    }
    const Finished finished = run_to_end(c.arguments);
    EXPECT_EQ(finished.status, c.status) << c.what;
    EXPECT_EQ(finished.err, c.err) << c.what;
    EXPECT_EQ(finished.out, "") << c.what;  // the updater was never started
  }
}

TEST_F(EntryProgram, WithoutConsoleStreamsEveryStreamIsTheNullDevice) {
  // Refused or as a worker, printing to the missing streams does not fail.
  for (const char* argument : {"", "--kestrovia-worker=ProcessCWorker"}) {
    setenv("KESTROVIA_STANDIN_SYSTEM", "Linux", 1);
    const pid_t pid = start(*argument ? std::vector<std::string>{argument} : std::vector<std::string>{}, false);
    EXPECT_EQ(exit_status(pid), *argument ? 2 : 1) << argument;
  }
  unsetenv("KESTROVIA_STANDIN_SYSTEM");

  // The application: standard input is the null device opened for reading, output and error
  // for writing, so no descriptor opened later (a queue's pipe) can take their place.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const pid_t pid = start({}, false);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!has_event_loop(pid) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(has_event_loop(pid));
  EXPECT_EQ(link_of(pid, STDIN_FILENO), "/dev/null");
  EXPECT_EQ(access_mode(pid, STDIN_FILENO), O_RDONLY);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
    EXPECT_EQ(access_mode(pid, fd), O_WRONLY) << fd;
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the application ended after printing to the null device";
  kill(pid, SIGTERM);
  exit_status(pid);
}

TEST_F(EntryProgram, TheApplicationStartsWithoutUpdatesAndShowsTheSignIn) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int out = -1;
  int err = -1;
  const pid_t pid = start({}, true, &out, &err);
  std::string line;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_EQ(line, "[Sparkle] Warning: Objective-C bridge not available - this system has no Objective-C runtime");
  // The sign-in window created the remembered-username folder, and the program runs on.
  const std::string credentials = app_data_ + "/Quillmere/Kestrovia/credentials";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::is_directory(credentials) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::is_directory(credentials));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGTERM);
  exit_status(pid);
  close(out);
  close(err);
}

}  // namespace
