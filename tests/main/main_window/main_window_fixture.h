// Shared pieces of the main window's tests: an environment with its own settings, a
// recording session pipeline, a counting updater and a driver manager whose extension list
// reports the camera extension as installed (or missing).
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"
#include "main/app_environment.h"
#include "main/main_app_window.h"
#include "standin/system_programs/recording_program_runner.h"
#include "window_test_support.h"

namespace mainwindowtest {

namespace fs = std::filesystem;
using kestrovia::app::AppEnvironment;
using kestrovia::app::MainAppWindow;

inline const kestrovia::UserCredentials kClinician{{"role", "clinician"}, {"username", "dr.who"}};
inline const kestrovia::UserCredentials kClient{{"role", "client"}, {"username", "pat"}};

// What the recording pipelines of one test saw, shared with the test body.
struct PipelineLog {
  std::mutex mutex;
  std::condition_variable changed;
  int pipelines_made = 0;
  int starts = 0;
  int stops = 0;
  bool hold_join = false;    // join_workers waits while this is set
  bool fail_frames = false;  // take_newest_frame throws (the session ends by itself)
  std::optional<kestrovia::WorkerEnd> ended_worker;  // reported once by the next pass

  void release_join() {
    std::lock_guard lock(mutex);
    hold_join = false;
    changed.notify_all();
  }
};

// Delivers a 1280x720 camera frame every 30 ms and nothing else; its shutdown can be held.
class RecordingPipeline : public kestrovia::SessionPipeline {
 public:
  explicit RecordingPipeline(std::shared_ptr<PipelineLog> log) : log_(std::move(log)) {}
  void start_workers() override {
    std::lock_guard lock(log_->mutex);
    ++log_->starts;
  }
  std::optional<kestrovia::TelemetryRecord> take_telemetry() override { return std::nullopt; }
  std::optional<kestrovia::CameraFrame> take_newest_frame() override {
    {
      std::lock_guard lock(log_->mutex);
      if (log_->fail_frames) throw std::runtime_error("camera worker gone");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(30)) return std::nullopt;
    last_ = now;
    return kestrovia::CameraFrame{true, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(40, 90, 160))};
  }
  bool measurement_waiting() override { return false; }
  std::optional<kestrovia::Measurement> take_measurement() override { return std::nullopt; }
  kestrovia::QueueDepths depths() override { return {}; }
  std::optional<kestrovia::WorkerEnd> ended_worker() override {
    std::lock_guard lock(log_->mutex);
    return std::exchange(log_->ended_worker, std::nullopt);
  }
  void set_stop() override {
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
  }
  void join_workers(double, double) override {
    std::unique_lock lock(log_->mutex);
    log_->changed.wait(lock, [&] { return !log_->hold_join; });
  }
  void terminate_stragglers() override {}
  void drain_queues() override {}

 private:
  std::shared_ptr<PipelineLog> log_;
  std::chrono::steady_clock::time_point last_{};
};

class QuietFrameServer : public kestrovia::FrameServer {
 public:
  bool start() override { return true; }
  void send_frame(const cv::Mat&) override {}
  void stop() override {}
};

class CountingUpdater : public kestrovia::sparkle::Updater {
 public:
  void checkForUpdatesInBackground() override { ++checks; }
  std::atomic<int> checks{0};
};

// A temporary macOS-like root and a runner whose extension list shows the camera extension
// in the given state.
class FakeExtensionSystem {
 public:
  explicit FakeExtensionSystem(std::string state) {
    std::string pattern = (fs::temp_directory_path() / "main-window-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "System/Library/CoreServices");
    std::ofstream(root_ / "System/Library/CoreServices/SystemVersion.plist") << "<plist/>";
    runner_->on_run = [state](const standin::system_programs::Invocation&,
                              const standin::system_programs::RunOptions&) {
      return standin::system_programs::Completed{
          0, "*\t*\tAB12\tcom.kestrovia.virtualcamera.cam (1.0/12)\tKestrovia\t[" + state + "]\n", ""};
    };
  }
  ~FakeExtensionSystem() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  std::function<std::unique_ptr<kestrovia::virtualcam_driver_manager::DriverManager>()> factory() const {
    return [root = root_, runner = runner_] {
      kestrovia::virtualcam_driver_manager::SystemAccess access;
      access.runner = runner.get();
      access.root = root;
      access.temporary_root = root;
      access.latest_installer_zip = [] { return fs::path(); };
      return std::make_unique<kestrovia::virtualcam_driver_manager::DriverManager>(access);
    };
  }

 private:
  fs::path root_;
  std::shared_ptr<standin::system_programs::RecordingProgramRunner> runner_ =
      std::make_shared<standin::system_programs::RecordingProgramRunner>();
};

// The colour of the preview label's pixmap at (x, y) of the pixmap.
inline QColor shown_pixel(QLabel* label, int x, int y) { return label->pixmap().toImage().pixelColor(x, y); }

template <typename Widget>
Widget* child(QWidget* window, const char* name) {
  return window->findChild<Widget*>(QString::fromUtf8(name));
}

}  // namespace mainwindowtest
