// The real main window with real worker processes on a file-backed stand-in camera playing
// the 72 bpm face video: START, the status texts, preview frames with the meter, frames at a
// WebSocket client, END, and no worker process left.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "kestrovia/session/platform_outputs.h"
#include "main_window_fixture.h"
#include "pulse_video.h"

namespace mainwindowtest {
namespace {

using namespace std::chrono_literals;

std::string fixture_video() {
  const fs::path folder = fs::path(KESTROVIA_BINARY_DIR) / "test_output" / "main_window";
  fs::create_directories(folder);
  const fs::path video = folder / "face_72.avi";
  // The video is kept between runs and made only when missing: 40 seconds at 15 frames per second,
  // 600 frames.
  if (!fs::exists(video)) {
    // Written under a name of this process and renamed when complete, so an interrupted or
    // parallel run never exposes a half-written file under the final name.
    const fs::path partial = folder / ("face_72." + std::to_string(::getpid()) + ".avi");
    pulse_video::Options options;
    options.output = partial.string();
    options.duration_sec = 40;
    options.fps = 15;
    options.heart_rate_bpm = 72;
    pulse_video::write_video(options);
    fs::rename(partial, video);
  }
  return video.string();
}

// Processes other than this one whose environment carries the tag: the session's workers.
std::vector<std::string> tagged_processes(const std::string& tag) {
  std::vector<std::string> found;
  // The whole variable is compared, so a tag ending in 12 does not match one ending in 123.
  const std::string wanted = "KESTROVIA_E2E_TAG=" + tag;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    // A process that has ended or may not be read gives a failed stream, and the loop below then
    // finds nothing.
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == wanted) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        // Arguments in cmdline are separated by NUL bytes; blanks make them readable in a failure
        // message.
        for (char& c : command) c = c == '\0' ? ' ' : c;
        found.push_back(pid + ": " + command);
        break;
      }
    }
  }
  return found;
}

// Share of the rows of the meter's middle column (right edge of the preview) that show the
// meter's red-yellow-green colours: little blue, a strong red or green. The picture behind
// it there is a grey wall.
double meter_rows(const QImage& preview) {
  // For the 960 by 540 preview this is column 908, and the loop samples y from 30 to 505 in steps
  // of 5, 96 rows. The picture must be taller than 60 pixels for any row to count, which the
  // caller ensures by asserting the size first.
  const int x = preview.width() - 52;
  int rows = 0;
  int meter = 0;
  for (int y = 30; y < preview.height() - 30; y += 5, ++rows) {
    const QColor c = preview.pixelColor(x, y);
    // A grey has about equal channels, so it cannot have blue below 80 and red or green above 180
    // at once.
    if (c.blue() < 80 && std::max(c.red(), c.green()) > 180) ++meter;
  }
  return static_cast<double>(meter) / rows;
}

TEST(MainWindowEndToEnd, RealSessionFromStartToEnd) {
  windowtest::ensure_application();
  const std::string tag = "main-window-e2e-" + std::to_string(::getpid());
  ::setenv("KESTROVIA_E2E_TAG", tag.c_str(), 1);
  ::setenv("KESTROVIA_STANDIN_CAMERAS", ("name=FaceTime HD Camera,uid=face-uid,source=file:" + fixture_video()).c_str(),
           1);

  FakeExtensionSystem extension("activated enabled");
  auto environment = std::make_shared<AppEnvironment>(AppEnvironment::deployed());
  environment->make_driver_manager = extension.factory();
  // Filled in when the session's parts are made and polled by the test meanwhile; atomic, so the
  // two may be on different threads.
  std::atomic<kestrovia::WebSocketFrameOutput*> server{nullptr};
  environment->make_session_parts = [&server] {
    kestrovia::SessionParts parts;
    // Port 0 lets the system choose a free one, so the client can be started only once the real
    // port is known.
    auto output = std::make_unique<kestrovia::WebSocketFrameOutput>("127.0.0.1", 0, 85);
    // The pointer is taken before ownership moves into the parts, and is used below only while the
    // session runs.
    server = output.get();
    parts.websocket_server = std::move(output);
    return parts;
  };

  MainAppWindow window(kClinician, environment);
  std::vector<QString> statuses;
  int preview_frames = 0;
  bool ended = false;
  // Queued with the window as context, the handlers run in this thread's event loop, so the
  // collected values need no lock. Consecutive repeats of a text are kept once.
  QObject::connect(
      &window, &MainAppWindow::label_ready, &window,
      [&](const QString& text) {
        if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
      },
      Qt::QueuedConnection);
  QObject::connect(
      &window, &MainAppWindow::frame_ready, &window, [&](const cv::Mat&) { ++preview_frames; }, Qt::QueuedConnection);
  QObject::connect(
      &window, &MainAppWindow::session_ended, &window, [&] { ended = true; }, Qt::QueuedConnection);
  window.show();
  EXPECT_EQ(window.get_camera_source(), kestrovia::CameraSource(std::string("face-uid")));

  child<QPushButton>(&window, "startPushButton")->click();
  EXPECT_EQ(child<QLabel>(&window, "statusLabel")->text(), "Configuring Camera");

  ASSERT_TRUE(
      windowtest::wait_until([&] { return server.load() && server.load()->server().listening_port() != 0; }, 60s));
  QProcess client;
  client.setProcessChannelMode(QProcess::MergedChannels);
  client.start("/usr/bin/python3", {QStringLiteral(KESTROVIA_SOURCE_DIR "/tests/main/main_window/frame_client.py"),
                                    QString::number(server.load()->server().listening_port())});
  ASSERT_TRUE(client.waitForStarted(10000));

  auto saw = [&](const char* text) { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); };
  ASSERT_TRUE(windowtest::wait_until([&] { return saw("Collecting Pulses"); }, 240s))
      << "statuses: " << QStringList(statuses.begin(), statuses.end()).join(" | ").toStdString();
  // Preview frames keep reaching the label, the meter drawn on them.
  const int frames_at_collecting = preview_frames;
  ASSERT_TRUE(windowtest::wait_until([&] { return preview_frames > frames_at_collecting + 30; }, 60s));
  const QImage shown = child<QLabel>(&window, "videoFrameLabel")->pixmap().toImage();
  ASSERT_EQ(shown.size(), QSize(960, 540));
  EXPECT_GT(meter_rows(shown), 0.8);

  child<QPushButton>(&window, "stopPushButton")->click();
  EXPECT_EQ(child<QLabel>(&window, "statusLabel")->text(), "Session Stopped");
  ASSERT_TRUE(windowtest::wait_until([&] { return ended; }, 60s));
  // Checked again after the end, since a late status from the session must not replace the text.
  EXPECT_EQ(child<QLabel>(&window, "statusLabel")->text(), "Session Stopped");
  EXPECT_FALSE(MainAppWindow::any_session_running());

  // The client ends when the frame server closes its connection, or here.
  if (client.state() != QProcess::NotRunning) {
    client.terminate();
    client.waitForFinished(20000);
  }
  const QString said = QString::fromUtf8(client.readAll());
  EXPECT_TRUE(said.startsWith("connected")) << said.left(200).toStdString();
  EXPECT_GT(said.count("frame ok"), 30);
  EXPECT_EQ(said.count("frame bad"), 0);

  // The status texts of the session came in their order.
  const std::vector<QString> order = {"Setting Up", "Collecting Pulses", "Creating Baseline", "Live"};
  // Keeps only the four ordered texts. Later ones may be missing, because the session is stopped
  // soon after "Collecting Pulses", but those that came must not go backwards.
  std::vector<QString> known;
  for (const QString& s : statuses) {
    if (std::find(order.begin(), order.end(), s) != order.end() && (known.empty() || known.back() != s))
      known.push_back(s);
  }
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end(), [&](const QString& a, const QString& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  })) << QStringList(statuses.begin(), statuses.end()).join(" | ").toStdString();
  // The list cannot be empty here: the test has already waited for "Collecting Pulses".
  EXPECT_EQ(known.front(), "Setting Up");

  EXPECT_EQ(tagged_processes(tag), std::vector<std::string>{});
}

}  // namespace
}  // namespace mainwindowtest
