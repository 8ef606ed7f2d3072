// Runs hostile_frame_server.py (python3-websockets) as a real peer of the frame link, with a
// good 1280x720 frame and a tiny 8x8 one written as JPEG files for it.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test_images.h"

namespace test_peers {

namespace fs = std::filesystem;

// The good frames: 1280x720 of GOOD_COLOUR with a GOOD_CORNER block at the bottom right,
// which a JPEG cut in half cannot show.
inline const cv::Scalar GOOD_COLOUR{40, 200, 60};
inline const cv::Scalar GOOD_CORNER{200, 60, 10};

inline cv::Mat good_picture() {
  cv::Mat image(720, 1280, CV_8UC3, GOOD_COLOUR);
  image(cv::Rect(1120, 600, 160, 120)).setTo(GOOD_CORNER);
  return image;
}

// Whether BGRA pixels of at least 1280x720 show the good picture.
inline bool shows_good_picture(const std::uint8_t* base, std::size_t bytes_per_row) {
  auto at = [&](int x, int y) {
    const std::uint8_t* p = base + y * bytes_per_row + x * 4;
    return cv::Vec4b(p[0], p[1], p[2], p[3]);
  };
  return test_images::near(at(10, 10), GOOD_COLOUR) &&
         test_images::near(at(1000, 710), GOOD_COLOUR) &&
         test_images::near(at(1270, 710), GOOD_CORNER);
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Waits for a condition of another thread or process; generous, since the machine may be
// loaded.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HostileServer {
 public:
  // `mode` "hostile", "quiet" (greeting only) or "too-big". With `wait_for_go`, the hostile
  // frames wait for go().
  explicit HostileServer(const std::string& name, const std::string& mode = "hostile",
                         const std::string& host = "127.0.0.1", bool wait_for_go = false)
      : dir_(fs::temp_directory_path() /
             ("kv_hostile_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(dir_ / "good.jpg", good_picture());
    write(dir_ / "tiny.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(200, 30, 30)));
    const std::string script =
        KESTROVIA_SOURCE_DIR "/tests/camera_extension/hostile_frame_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script, "--host", host,
                                  "--report", report_file().string(),
                                  "--good", (dir_ / "good.jpg").string(),
                                  "--tiny", (dir_ / "tiny.jpg").string(), "--mode", mode};
    if (wait_for_go) {
      args.push_back("--start-file");
      args.push_back(go_file().string());
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    eventually([&] { return report().find("listening ") != std::string::npos; });
    const std::string text = report();
    const auto at = text.find("listening ");
    if (at != std::string::npos) port_ = std::stoi(text.substr(at + 10));
  }

  ~HostileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }  // 0 when the server did not start
  void go() const { std::ofstream(go_file()) << "go\n"; }
  fs::path report_file() const { return dir_ / "report.txt"; }
  std::string report() const { return read_text(report_file()); }
  bool reported(const std::string& line) const {
    return eventually([&] { return report().find(line) != std::string::npos; });
  }

 private:
  fs::path go_file() const { return dir_ / "go"; }
  static void write(const fs::path& file, const cv::Mat& image) {
    const auto bytes = test_images::jpeg(image);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Peak resident memory of a process (VmHWM), in MiB; "self" for this one.
inline double peak_memory_mib(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1.0;
}

}  // namespace test_peers
