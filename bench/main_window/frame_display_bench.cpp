// GUI-thread cost of one 960x540 preview frame in the main window (offscreen), as CPU time of
// the whole process (OpenCV's and Qt's helper threads included): the colour conversion and
// pixmap of update_frame alone, and the whole way from the session thread's callback through
// the queued signal, with the window hidden (0) and shown, so that the label is repainted (1).
//
//   QT_QPA_PLATFORM=offscreen main_window_frame_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <random>

#include "main/app_environment.h"
#include "main/main_app_window.h"

namespace {

using kestrovia::app::AppEnvironment;
using kestrovia::app::MainAppWindow;

QApplication& application() {
  static int argc = 1;
  static char name[] = "main_window_frame_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("KESTROVIA_STANDIN_CAMERAS", "", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

std::unique_ptr<MainAppWindow> make_window() {
  application();
  auto environment = std::make_shared<AppEnvironment>(AppEnvironment::deployed());
  environment->updater = nullptr;
  return std::make_unique<MainAppWindow>(kestrovia::UserCredentials{{"role", "clinician"}}, environment);
}

// A camera-like picture: noise over a gradient, so nothing compresses or repeats.
cv::Mat preview_frame(int seed) {
  cv::Mat frame(540, 960, CV_8UC3);
  std::mt19937 random(seed);
  for (int y = 0; y < frame.rows; ++y) {
    auto* row = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < frame.cols; ++x) {
      row[x] = cv::Vec3b(static_cast<uchar>((x + random() % 16) & 255), static_cast<uchar>((y + random() % 16) & 255),
                         static_cast<uchar>(random() & 255));
    }
  }
  return frame;
}

void BM_UpdateFrame(benchmark::State& state) {
  auto window = make_window();
  window->show();
  const cv::Mat frames[2] = {preview_frame(1), preview_frame(2)};
  int i = 0;
  for (auto _ : state) window->update_frame(frames[i++ & 1]);
}
BENCHMARK(BM_UpdateFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The session thread's callback and the queued delivery, both on this thread.
void BM_FrameThroughTheQueuedSignal(benchmark::State& state) {
  auto window = make_window();
  if (state.range(0)) window->show();
  const cv::Mat frames[2] = {preview_frame(1), preview_frame(2)};
  int i = 0;
  for (auto _ : state) {
    window->safe_update_frame(frames[i++ & 1]);
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_FrameThroughTheQueuedSignal)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
