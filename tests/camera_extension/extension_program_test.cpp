// Runs the extension program itself.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile_server.h"
#include "standin/coremediaio/published_camera.h"

namespace {

namespace fs = std::filesystem;

// A private home folder for one run of the program. The destructor removes it even when a failed
// ASSERT leaves the test early; the process id in the name keeps parallel test runs apart.
struct Home {
  fs::path path;
  explicit Home(const std::string& name)
      : path(fs::temp_directory_path() / ("kv_ext_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Home() { fs::remove_all(path); }
};

// With `errors`, the program's standard error goes to that file.
pid_t launch(const fs::path& home, const char* host, int port = 1,
             const fs::path& errors = {}) {
  const pid_t pid = ::fork();
  // The child leaves only through exec or _exit. Codes 126 for a failed redirection and 127 for a
  // failed exec keep such trouble distinct from the program's own code 1.
  if (pid == 0) {
    if (!errors.empty()) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);  // its published camera stays private to the test
    // With a null host the variable stays as the test process has it.
    if (host != nullptr) ::setenv("KESTROVIA_WS_HOST", host, 1);
    ::setenv("KESTROVIA_WS_PORT", std::to_string(port).c_str(), 1);
    ::execl(EXTENSION_PROGRAM, EXTENSION_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The caller has to collect the child, which the tests do through wait_status.
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, so an expected 0 or 1 also proves that it left by a
  // normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that does not exist yet reads as empty, so the log can be polled before the program has
// created it.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(ExtensionProgram, StartUpFailureIsLoggedAndExitsWithOne) {
  Home home("fail");
  // The blank in the host makes the server URL invalid, so start-up fails without any network
  // traffic.
  EXPECT_EQ(wait_status(launch(home.path, "bad host")), 1);
  const std::string log = read_file(home.path / "Library/Logs/VantrelKit/VantrelKit.log");
  EXPECT_NE(log.find(" [ERROR] Invalid WebSocket URL\n"), std::string::npos) << log;
  // The default profile was written back to the defaults.
  const std::string defaults =
      read_file(home.path / "Library/Preferences/com.kestrovia.virtualcamera.cam.json");
  EXPECT_NE(defaults.find("kestrovia.capture.profile.v1"), std::string::npos) << defaults;
}

TEST(ExtensionProgram, ALogFileThatTakesNothingSendsTheLinesToStandardError) {
  Home home("full");
  const fs::path log_file = home.path / "Library/Logs/VantrelKit/VantrelKit.log";
  // The folder is made in advance so that the link can take the log file's place; opening it works
  // and only the writes fail.
  fs::create_directories(log_file.parent_path());
  fs::create_symlink("/dev/full", log_file);  // every write fails as on a full disk
  const fs::path errors = home.path / "stderr.txt";
  EXPECT_EQ(wait_status(launch(home.path, "bad host", 1, errors)), 1);
  const std::string text = read_file(errors);
  const std::string why = "[VantrelKit] Cannot write the log file " + log_file.string() +
                          ": No space left on device; writing to standard error instead\n";
  // Position 0 means that the explanation comes before any other output.
  EXPECT_EQ(text.find(why), 0u) << text;
  EXPECT_EQ(text.find("Cannot write", why.size()), std::string::npos) << text;  // said once
  EXPECT_NE(text.find(" [ERROR] Invalid WebSocket URL\n"), std::string::npos) << text;
}

TEST(ExtensionProgram, RunsUntilTerminated) {
  Home home("run");
  const pid_t pid = launch(home.path, nullptr);
  // It keeps running (and retrying its frame link) until asked to end.
  const fs::path defaults = home.path / "Library/Preferences/com.kestrovia.virtualcamera.cam.json";
  // The defaults file is written during start-up and serves as the sign of life; the wait is
  // limited to 3000 * 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !fs::exists(defaults); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(defaults));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // An unhandled SIGTERM would give -1 here, so 0 shows that the program caught the signal and
  // ended in order.
  EXPECT_EQ(wait_status(pid), 0);
}

// Declared ahead because the reader loop of CameraClient calls it before its definition.
bool shows_good_frame(const standin::cmio::PublishedFrame& frame);

// A camera client of the published camera that reads all the time, as a conferencing program
// does: it counts the frames and notes whether the good picture has been shown.
class CameraClient {
 public:
  ~CameraClient() {
    // The flag is set first so that the reader leaves its loop, and the join keeps the members
    // alive until it has. If open found no camera, there is no thread to join.
    stop_ = true;
    if (reader_thread_.joinable()) reader_thread_.join();
  }
  // Opens the camera the extension `pid` publishes in the runtime folder `runtime`.
  bool open(const fs::path& runtime, pid_t pid) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const bool found = test_peers::eventually([&] {
      for (const auto& camera : standin::cmio::publishedCameras()) {
        // The process id is compared too, so a camera of the same name from another process is not
        // taken.
        if (camera.name == "Kestrovia" && camera.pid == pid) {
          reader_ = std::make_unique<standin::cmio::PublishedCameraReader>(camera);
          return true;
        }
      }
      return false;
    });
    // The thread starts only after reader_ is set, and reader_ is not replaced afterwards, so it
    // needs no lock.
    if (found) reader_thread_ = std::thread([this] { read(); });
    return found;
  }
  std::uint64_t frames() const { return frames_; }
  bool good_seen() const { return good_seen_; }

 private:
  // Runs on the reader thread. The 200 ms limit for a read lets the loop look at stop_ regularly
  // even when no frames come; a camera that is gone ends the thread, while any other result
  // without a frame is simply tried again.
  void read() {
    standin::cmio::PublishedFrame frame;
    while (!stop_) {
      const auto result = reader_->readNext(frame, std::chrono::milliseconds(200));
      if (result == standin::cmio::PublishedCameraReader::Result::gone) return;
      if (result != standin::cmio::PublishedCameraReader::Result::frame) continue;
      ++frames_;
      // Once set, the flag stays set, so a good picture shown briefly is not missed by the polling
      // test.
      if (shows_good_frame(frame)) good_seen_ = true;
    }
  }

  std::unique_ptr<standin::cmio::PublishedCameraReader> reader_;
  std::thread reader_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> good_seen_{false};
};

bool shows_good_frame(const standin::cmio::PublishedFrame& frame) {
  // The size is compared first, so the picture check runs only on a buffer of the expected
  // dimensions.
  return frame.width == 1280 && frame.height == 720 &&
         test_peers::shows_good_picture(frame.bgra.data(), frame.bytesPerRow);
}

TEST(ExtensionProgram, StreamsThroughALyingServerLogsItAndEndsWithZeroOnSigterm) {
  Home home("hostile");
  // The server holds its messages back until go is called, which leaves time for the camera client
  // to attach.
  test_peers::HostileServer server("program", "hostile", "127.0.0.1", /*wait_for_go=*/true);
  ASSERT_NE(server.port(), 0) << server.report();
  const pid_t pid = launch(home.path, nullptr, server.port());
  const fs::path log_file = home.path / "Library/Logs/VantrelKit/VantrelKit.log";
  // Polls the file, because the program writes it from another process at its own pace.
  auto logged = [&](const std::string& part) {
    return test_peers::eventually(
        [&] { return read_file(log_file).find(part) != std::string::npos; });
  };

  // A client watches the camera before the lies begin, so every one of them is pumped.
  CameraClient client;
  ASSERT_TRUE(client.open(home.path, pid));
  // Frames must flow before the server has sent anything, so the camera does not depend on the
  // link to stream.
  ASSERT_TRUE(test_peers::eventually([&] { return client.frames() > 0; }));
  server.go();
  ASSERT_TRUE(server.reported("hostile sent")) << server.report();
  // The hostile messages alone must not bring up the good picture; it is expected only after them.
  EXPECT_FALSE(client.good_seen());
  EXPECT_TRUE(test_peers::eventually([&] { return client.good_seen(); })) << read_file(log_file);
  ASSERT_TRUE(server.reported("closed")) << server.report();
  EXPECT_TRUE(logged("Frame link: closed by the server with code 1011")) << read_file(log_file);
  // A 16384x16384 picture at four bytes a pixel would fill 1024 MiB, so a program that built the
  // claimed picture would go far beyond this bound.
  EXPECT_LT(test_peers::peak_memory_mib(std::to_string(pid)), 300.0);

  // Ended while a client streams.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_status(pid), 0);

  // Read after the program has ended, so the lines it writes on the way out, such as the
  // disconnect, are included.
  const std::string log = read_file(log_file);
  // Only the presence of these parts is checked, not their order. The 19-byte messages are one
  // byte short of a header, and 200 of them must be reported as a single line.
  for (const char* part : {
           " [INFO] Frame link: connecting to ws://127.0.0.1:",
           " [NOTICE] Frame link: connected to ws://127.0.0.1:",
           " [WARN] Frame link: refused frame 1: size 16384x16384 exceeds the largest format",
           " [WARN] Frame link: refused frame 3: size 0x720 is empty, showing the placeholder",
           " [WARN] Frame link: refused frame 8: its JPEG does not decode, showing the placeholder",
           " [INFO] Frame link: reconnecting in 1.0 s (attempt 1)\n",
           // The flood, held back when the server closed, is only counted after that.
           " [WARN] Suppressed 200 similar lines, the newest: Frame link: refused a message of "
           "19 bytes: shorter than the 20-byte frame header\n",
           " [INFO] Frame link: disconnected\n",
       }) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
}

}  // namespace
