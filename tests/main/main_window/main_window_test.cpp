// The main window offscreen, with a recording session pipeline: construction, the camera
// list of both platforms, frame display, session control and performance alerts.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFontMetrics>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <map>
#include <vector>

#include "kestrovia/platform/windows/vcam_manager/vcam_manager.h"
#include "main_window_fixture.h"
#include "main/login_window.h"
#include "standin/win32_shell/registry.h"

// The leak checker of the sanitizer build: the font configuration that Qt has fontconfig load
// once per process is never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace mainwindowtest {
namespace {

using namespace std::chrono_literals;

// Windows built here hold raw pointers and `this` captures into the fixture (constants, registry,
// activation counter), so a window has to be gone before the fixture is. The tests keep their
// windows in locals of the test body, which are destroyed before the fixture's members. The
// counters run over the whole test, not per window.
class MainWindowTest : public ::testing::Test {
 protected:
  // The two cameras are given in the order B, A, so a test can tell a sorted list from one that
  // keeps the given order. macOS is the default platform; a test that wants another one changes
  // the flags before it calls make_window().
  void SetUp() override {
    ::setenv("KESTROVIA_STANDIN_CAMERAS",
             "name=Cam B,uid=B-2,source=pattern:64x48@15;name=Cam A,uid=A-1,source=pattern:64x48@15", 1);
    constants.IS_MACOS = true;
    constants.IS_WINDOWS = false;
  }

  // Starts from the deployed environment and replaces the parts that would reach the real system.
  // `updater` and `extension` are read at the moment of the call, so a test that swaps one of them
  // must do so before it makes the window.
  kestrovia::app::Environment environment() {
    auto env = std::make_shared<AppEnvironment>(AppEnvironment::deployed());
    // The address is handed over, not a copy: the session parts below get the same object, so the
    // window and its sessions look at one set of constants that the test can change.
    env->constants = &constants;
    // The call is counted before it may throw, so a failing activation still counts as one
    // attempt. SessionEndingAlertActivatesTheApplicationOnMacOSOnly expects 1 in both of its macOS
    // cases for that reason.
    env->activate_application = [this] {
      ++activations;
      if (activation_fails) throw std::runtime_error("AppKit is missing");
    };
    env->updater = updater;
    env->make_driver_manager = extension->factory();
    // Each manager is new but looks at the fixture's one registry, so a key set in the middle of a
    // test is seen by windows made afterwards.
    env->make_vcam_manager = [this] {
      kestrovia::vcam_manager::ManagerAccess access;
      access.registry = &registry;
      return std::make_unique<kestrovia::vcam_manager::VCamManager>(access);
    };
    // The pipeline factory takes its own shared pointer to the log, and so does the pipeline it
    // makes, so a session that is still shutting down can use the log's mutex without relying on
    // the fixture's pointer. A new pipeline per call makes `pipelines_made` the number of sessions
    // that got as far as building one.
    env->make_session_parts = [this] {
      kestrovia::SessionParts parts;
      parts.constants = &constants;
      parts.make_pipeline = [log = log](const kestrovia::SessionConfig&) {
        {
          std::lock_guard lock(log->mutex);
          ++log->pipelines_made;
        }
        return std::make_unique<RecordingPipeline>(log);
      };
      parts.websocket_server = std::make_unique<QuietFrameServer>();
      parts.upload = [](const kestrovia::UserCredentials&) {};
      return parts;
    };
    return env;
  }

  // The connection is queued with the window as its context. The counter therefore rises in the
  // GUI thread's event loop and can be a plain int, and a signal still queued when the window is
  // destroyed is dropped. A session ended by destroying its window may thus not be counted, and
  // tests must not wait for it here.
  std::unique_ptr<MainAppWindow> make_window(const kestrovia::UserCredentials& credentials = kClinician) {
    auto window = std::make_unique<MainAppWindow>(credentials, environment());
    QObject::connect(
        window.get(), &MainAppWindow::session_ended, window.get(), [this] { ++sessions_ended; }, Qt::QueuedConnection);
    return window;
  }

  // The status line's text, its lines read as one.
  QString status(MainAppWindow& window) {
    return child<QLabel>(&window, "statusLabel")->text().replace(QLatin1Char('\n'), QLatin1Char(' '));
  }
  QLabel* preview(MainAppWindow& window) { return child<QLabel>(&window, "videoFrameLabel"); }
  void click(MainAppWindow& window, const char* button) { child<QPushButton>(&window, button)->click(); }
  int pipelines_made() {
    std::lock_guard lock(log->mutex);
    return log->pipelines_made;
  }
  // Waits for the session thread to have ended and the window to have wound it up.
  void wait_for_sessions_ended(int count) {
    // `count` is the total since the test began, across windows and sessions: after a second
    // session a test passes 2, not 1. The count can rise only while the GUI thread handles events.
    // A failed ASSERT leaves this helper alone, so the calling test body runs on after a timeout.
    ASSERT_TRUE(windowtest::wait_until([&] { return sessions_ended >= count; }, 30s));
  }

  // Declared first so that it is constructed before the other members and destroyed after them.
  windowtest::Application application;
  // A copy per test: googletest builds a new fixture for each test, so flags and delays changed in
  // one do not reach the next.
  Constants constants = Constants::get();
  std::shared_ptr<PipelineLog> log = std::make_shared<PipelineLog>();
  std::shared_ptr<CountingUpdater> updater = std::make_shared<CountingUpdater>();
  // This state lets Start go ahead on macOS. A replacement must be in place before make_window(),
  // and the object must outlive the windows using its factory, because its destructor deletes the
  // temporary root that the factory hands out.
  std::unique_ptr<FakeExtensionSystem> extension = std::make_unique<FakeExtensionSystem>("activated enabled");
  standin::win32_shell::MemoryRegistry registry;
  int sessions_ended = 0;
  int activations = 0;
  bool activation_fails = false;
};

// Receives the addresses the window opens "in the browser".
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices finds this slot by its name, "open", and calls it with the URL. That lookup
  // needs the class's meta-object, which is why the .moc file is included at the end.
  void open(const QUrl& url) { urls << url; }
};

// The preview of a window without a session, both before the first Start and after a session has
// ended.
const QColor kWhite(255, 255, 255);
// The preview from the press on Start until the first camera frame replaces it. Tests wait for a
// pixel that differs from this grey as the sign that a frame has come through the session thread
// to the label.
const QColor kStartGrey(243, 244, 246);

// --- Construction ----------------------------------------------------------------------

TEST_F(MainWindowTest, ConstructionLeavesTheWindowIdle) {
  auto window = make_window();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Kestrovia");
  EXPECT_FALSE(window->windowIcon().isNull());
  EXPECT_EQ(status(*window), "Press Start");
  EXPECT_EQ(preview(*window)->pixmap().size(), QSize(960, 540));
  EXPECT_EQ(shown_pixel(preview(*window), 480, 270), kWhite);
  for (const char* hidden : {"installOBSLabel", "installOBSPushButton", "installVCamLabel", "installVCamPushButton"}) {
    EXPECT_TRUE(child<QWidget>(window.get(), hidden)->isHidden()) << hidden;
  }
  for (auto* event : {&window->start_button_event, &window->stop_button_event, &window->pause_button_event,
                      &window->overlay_toggle_button_event}) {
    EXPECT_FALSE(event->is_set());
  }
  struct Link {
    const char* button;
    const char* tooltip;
  };
  for (const Link& link : {Link{"quickStartGuidePushButton", "Open our online user guide"},
                           Link{"manageSubscriptionPushButton", "Manage your Kestrovia subscription online"},
                           Link{"helpPushButton", "Open online help"}}) {
    auto* button = child<QPushButton>(window.get(), link.button);
    EXPECT_EQ(button->toolTip(), link.tooltip);
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(MainWindowTest, SidebarButtonsOpenTheSitePages) {
  OpenedUrls opened;
  // The handler receives the https addresses in place of a browser. It is registered for the whole
  // process and refers to a local object, so it is taken out again before `opened` goes out of
  // scope.
  QDesktopServices::setUrlHandler("https", &opened, "open");
  auto window = make_window();
  for (const char* button : {"quickStartGuidePushButton", "manageSubscriptionPushButton", "helpPushButton"}) {
    click(*window, button);
  }
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(opened.urls,
            (QList<QUrl>{QUrl("https://www.quillmere.com/user-guide/"), QUrl("https://www.quillmere.com/my-account/"),
                         QUrl("https://www.quillmere.com/faq/")}));
}

TEST_F(MainWindowTest, ClientManagerButtonOnlyForClinicians) {
  // The temporary window lives until the end of the full expression, so the lookup and the
  // comparison both happen while it still exists. The lookup must give null for a client, meaning
  // the button is absent and not merely hidden.
  EXPECT_EQ(child<QPushButton>(make_window(kClient).get(), "manageClientsPushButton"), nullptr);
  EXPECT_NE(child<QPushButton>(make_window(kClinician).get(), "manageClientsPushButton"), nullptr);
}

TEST_F(MainWindowTest, EveryWindowSchedulesOneUpdateCheckThatOutlivesIt) {
  // Shortened before the windows are made, so that both checks fall due within the test.
  constants.UPDATE_CHECK_DELAY_MS = 100;
  make_window().reset();  // closed and gone before its check is due
  auto second = make_window();
  ASSERT_TRUE(windowtest::wait_until([&] { return updater->checks == 2; }));
  // Three times the delay, so a repeated or an extra check would have had time to raise the count
  // above 2.
  QTest::qWait(300);
  EXPECT_EQ(updater->checks, 2);

  // Empties the fixture's pointer before environment() copies it, so the third window is built
  // with no updater at all. The wait again covers the moment its check would be due.
  updater.reset();
  auto without_updater = make_window();
  QTest::qWait(300);  // nothing to call, nothing fails
}

TEST_F(MainWindowTest, UnsupportedSystemBuildsNoWindow) {
  // SetUp left IS_WINDOWS false, so clearing this flag leaves neither platform set, and the
  // constructor has to throw.
  constants.IS_MACOS = false;
  EXPECT_THROW(make_window(), std::runtime_error);
}

// --- Camera choice ----------------------------------------------------------------------

struct CameraCase {
  const char* name;
  bool windows;
  const char* cameras;  // KESTROVIA_STANDIN_CAMERAS
  // The texts of the rows in order, each made of the camera's key, a colon and its name.
  std::vector<const char*> items;
  // The key held right after construction, with row 0 current. Its type differs by platform: a
  // string identifier on macOS, an integer position on Windows.
  kestrovia::CameraSource first;
  // Choosing this row afterwards selects `chosen` and prints `line`.
  int row;
  kestrovia::CameraSource chosen;
  const char* line;
};

TEST_F(MainWindowTest, CameraListPerPlatform) {
  // In the macOS case the blocked devices have identifiers starting with 0 and 1, which sort ahead
  // of "A-1", so a device let through would show up as the first row. One of them spells the name
  // in capitals, so the match must ignore case. In the Windows cases the device at position 0 is
  // blocked and the others keep the keys 1 and 2; numbering the remaining rows afresh would give 0
  // and 1 and open the wrong device.
  const std::vector<CameraCase> cases = {
      {"macOS sorted by identifier, blocked left out",
       false,
       "name=Cam B,uid=B-2,source=pattern:64x48@15;name=OBS Virtual Camera,uid=0-obs,source=pattern:64x48@15;"
       "name=Cam A,uid=A-1,source=pattern:64x48@15;name=My KESTROVIA cam,uid=1-k,source=pattern:64x48@15",
       {"A-1: Cam A", "B-2: Cam B"},
       std::string("A-1"),
       1,
       std::string("B-2"),
       "main.MainAppWindow.change_camera_source() - Using camera: Cam B (B-2)"},
      {"Windows keys are positions, a blocked device shifts no key",
       true,
       "name=OBS Virtual Camera,uid=u0,source=pattern:64x48@15;name=Cam 1,uid=u1,source=pattern:64x48@15;"
       "name=Cam 2,uid=u2,source=pattern:64x48@15",
       {"1: Cam 1", "2: Cam 2"},
       1LL,
       1,
       2LL,
       "main.MainAppWindow.change_camera_source() - Using camera: Cam 2"},
      {"Windows choosing the first row again",
       true,
       "name=Kestrovia Virtual Camera,uid=u0,source=pattern:64x48@15;name=Cam 1,uid=u1,source=pattern:64x48@15;"
       "name=Cam 2,uid=u2,source=pattern:64x48@15",
       {"1: Cam 1", "2: Cam 2"},
       1LL,
       -1,
       1LL,
       "main.MainAppWindow.change_camera_source() - Using camera: Cam 1"},
  };
  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("KESTROVIA_STANDIN_CAMERAS", c.cameras, 1);
    constants.IS_WINDOWS = c.windows;
    constants.IS_MACOS = !c.windows;
    // Output during construction is captured apart from the later choice: filling the list and
    // settling on its first row must not be reported as a choice by the user.
    testing::internal::CaptureStdout();
    auto window = make_window();
    const std::string construction = testing::internal::GetCapturedStdout();
    EXPECT_EQ(construction.find("change_camera_source()"), std::string::npos);
    auto* combo = child<QComboBox>(window.get(), "cameraComboBox");
    ASSERT_EQ(combo->count(), static_cast<int>(c.items.size()));
    for (int row = 0; row < combo->count(); ++row) EXPECT_EQ(combo->itemText(row), c.items[row]);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(window->get_camera_source(), c.first);

    testing::internal::CaptureStdout();
    if (c.row >= 0) {
      combo->setCurrentIndex(c.row);
    } else {
      // Row 0 is already current, and a combo box emits no change when it is set to the index it
      // has. Going to row 1 and back makes the return to the first row a real change. The output
      // then holds two lines, and the search below looks for the second.
      combo->setCurrentIndex(1);
      combo->setCurrentIndex(0);
    }
    const std::string chosen = testing::internal::GetCapturedStdout();
    EXPECT_NE(chosen.find(c.line), std::string::npos) << chosen;
    EXPECT_EQ(window->get_camera_source(), c.chosen);
  }
}

TEST_F(MainWindowTest, NoCameraLeavesTheChoiceEmpty) {
  for (bool windows : {false, true}) {
    ::setenv("KESTROVIA_STANDIN_CAMERAS", "", 1);
    constants.IS_WINDOWS = windows;
    constants.IS_MACOS = !windows;
    auto window = make_window();
    EXPECT_EQ(child<QComboBox>(window.get(), "cameraComboBox")->count(), 0);
    EXPECT_EQ(child<QComboBox>(window.get(), "cameraComboBox")->currentIndex(), -1);
    // With no row to choose from, the window reports a default-constructed source on both
    // platforms, and Start's ready text is shown all the same.
    EXPECT_EQ(window->get_camera_source(), kestrovia::CameraSource());
    EXPECT_EQ(status(*window), "Press Start");
  }
}

TEST_F(MainWindowTest, CameraChoiceReadWhileChangedStaysWhole) {
  auto window = make_window();
  auto* combo = child<QComboBox>(window.get(), "cameraComboBox");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Stands in for the session thread, which may ask for the camera while the user is changing it.
  // No ASSERT may stand between here and the join: returning with the thread still joinable would
  // end the process.
  std::thread reader([&] {
    while (!done) {
      const kestrovia::CameraSource key = window->get_camera_source();
      const auto* text = std::get_if<std::string>(&key);
      // Counts a value of another type as well as a string that is neither identifier, such as a
      // mixture of the old and the new one.
      if (!text || (*text != "A-1" && *text != "B-2")) ++torn;
    }
  });
  testing::internal::CaptureStdout();
  // The list starts on row 0; even steps choose row 1 and odd steps row 0, so each of the 2000
  // calls is a real change. Each change prints a line, which is why stdout is captured around the
  // loop.
  for (int i = 0; i < 2000; ++i) combo->setCurrentIndex(i % 2 ? 0 : 1);
  testing::internal::GetCapturedStdout();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(MainWindowTest, WindowsInstallControlsFollowTheRegistration) {
  constants.IS_WINDOWS = true;
  constants.IS_MACOS = false;
  auto unregistered = make_window();
  EXPECT_FALSE(child<QWidget>(unregistered.get(), "installVCamLabel")->isHidden());
  EXPECT_FALSE(child<QWidget>(unregistered.get(), "installVCamPushButton")->isHidden());

  // The process id keeps test runs going on at the same time from sharing, and deleting, one file.
  const fs::path server = fs::temp_directory_path() / ("vcam-filter-" + std::to_string(::getpid()) + ".dll");
  std::ofstream(server) << "x";
  registry.set_default(L"CLSID\\{B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}\\InprocServer32", server.wstring());
  auto registered = make_window();
  // The file exists only while the second window is being built, so the hidden controls checked
  // below were decided in the constructor. The first window was built before the key was set and
  // keeps its own result.
  fs::remove(server);
  EXPECT_TRUE(child<QWidget>(registered.get(), "installVCamLabel")->isHidden());
  EXPECT_TRUE(child<QWidget>(registered.get(), "installVCamPushButton")->isHidden());
}

// --- Frame and status display -------------------------------------------------------------

TEST_F(MainWindowTest, FramesAreShownInTheirColoursAndCentred) {
  auto window = make_window();
  QLabel* label = preview(*window);
  // OpenCV orders the channels blue, green, red and QColor takes red, green, blue: (255, 0, 0)
  // here must come out as (0, 0, 255). Exchanged channels would show red.
  window->update_frame(cv::Mat(540, 960, CV_8UC3, cv::Scalar(255, 0, 0)));
  EXPECT_EQ(label->pixmap().size(), QSize(960, 540));
  EXPECT_EQ(shown_pixel(label, 0, 0), QColor(0, 0, 255));
  EXPECT_EQ(shown_pixel(label, 959, 539), QColor(0, 0, 255));

  // Smaller than the 960x540 label, so it is centred with margins of (960 - 640) / 2 = 160 and
  // (540 - 360) / 2 = 90 pixels. The points below follow from that: x = 80 and y = 45 lie in the
  // margins, (161, 91) is one pixel inside the frame's corner. The fourth channel must not disturb
  // the colours.
  cv::Mat four(360, 640, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  window->update_frame(four);
  EXPECT_EQ(shown_pixel(label, 320, 180), QColor(255, 0, 0));
  window->show();
  const QImage drawn = label->grab().toImage();
  EXPECT_EQ(drawn.pixelColor(480, 270), QColor(255, 0, 0));
  EXPECT_EQ(drawn.pixelColor(80, 270), QColor(0, 0, 0));    // left margin
  EXPECT_EQ(drawn.pixelColor(480, 45), QColor(0, 0, 0));    // top margin
  EXPECT_EQ(drawn.pixelColor(161, 91), QColor(255, 0, 0));  // just inside the frame

  cv::Mat large(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  // The green part is the middle 960x540 of the frame: it starts at (1920 - 960) / 2 = 480 and
  // (1080 - 540) / 2 = 270. A label that crops around the centre is green up to its corners.
  // Scaling the frame to half its size would put the green at x from 240 to 720 and leave (5, 5)
  // black.
  large(cv::Rect(480, 270, 960, 540)).setTo(cv::Scalar(0, 255, 0));
  window->update_frame(large);
  const QImage centre = label->grab().toImage();
  EXPECT_EQ(centre.pixelColor(5, 5), QColor(0, 255, 0));
  EXPECT_EQ(centre.pixelColor(955, 535), QColor(0, 255, 0));
}

TEST_F(MainWindowTest, InvalidFramesAreRefusedAndThePictureKept) {
  auto window = make_window();
  QLabel* label = preview(*window);
  window->update_frame(cv::Mat(540, 960, CV_8UC3, cv::Scalar(0, 255, 0)));
  // One frame for each ground of refusal: no data, no rows, one channel, 16 bits per channel, two
  // channels. The accepted frames are those of 8 bits with three or four channels. The green
  // picture shown beforehand makes a wrongly drawn frame visible.
  const std::vector<cv::Mat> refused = {cv::Mat(), cv::Mat(0, 960, CV_8UC3), cv::Mat(540, 960, CV_8UC1, cv::Scalar(9)),
                                        cv::Mat(540, 960, CV_16UC3, cv::Scalar(9, 9, 9)),
                                        cv::Mat(540, 960, CV_8UC2, cv::Scalar(9, 9))};
  for (const cv::Mat& frame : refused) {
    testing::internal::CaptureStdout();
    window->update_frame(frame);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MainAppWindow.update_frame() - Warning: Received an invalid frame!\n");
    EXPECT_EQ(shown_pixel(label, 10, 10), QColor(0, 255, 0));
  }
  // The same refusal for an empty frame that arrives from the session thread.
  testing::internal::CaptureStdout();
  // After the join the frame has been handed over but not yet looked at. The refusal is printed
  // once the GUI thread runs its events, so the wait lies inside the capture.
  std::thread([&] { window->safe_update_frame(cv::Mat()); }).join();
  QTest::qWait(200);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Received an invalid frame!"), std::string::npos);
  EXPECT_EQ(shown_pixel(label, 10, 10), QColor(0, 255, 0));
}

// A widget's place in its window.
QRect place_in(QWidget* window, const char* name) {
  QWidget* widget = child<QWidget>(window, name);
  // The widgets sit in nested parents, so their own geometry() would not be comparable. Mapping
  // the top left corner gives positions in one coordinate system.
  return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// Every status text the session gives, the longest included, is shown whole: in the room right
// of the buttons while it fits there, else on a row of its own under them, the window taller by
// what that row takes. Nothing else moves: the sidebar keeps its width, the preview, the camera
// row and the buttons their places. The tool tip holds the text as given.
TEST_F(MainWindowTest, StatusTextsAreShownWholeWithoutMovingTheRestOfTheWindow) {
  auto window = make_window();
  window->show();
  QLabel* line = child<QLabel>(window.get(), "statusLabel");
  const auto layout_settled = [&] {
    // Handling a layout request can resize widgets and post further requests, so one pass over the
    // events may leave the layout half done.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  };
  layout_settled();
  const QSize window_size = window->size();
  const int sidebar_width = place_in(window.get(), "sidebar").width();
  // Taken while the label stands in its usual place with the short ready text. Texts that fit must
  // leave the label in exactly this rectangle.
  const QRect room = place_in(window.get(), "statusLabel");
  const QRect controls = place_in(window.get(), "controls");
  const QRect preview = place_in(window.get(), "videoFrameLabel");
  const char* const fixed_widgets[] = {"videoFrameLabel", "cameraComboBox", "startPushButton",
                                       "overlayTogglePushButton", "stopPushButton"};
  std::map<std::string, QRect> fixed_places;
  for (const char* name : fixed_widgets) fixed_places[name] = place_in(window.get(), name);
  // The cases below are sorted into fitting and not fitting for this window size and sidebar
  // width. If either changes, these assertions stop the test here instead of letting the cases
  // fail one after another.
  ASSERT_EQ(window_size, QSize(1300, 800));
  ASSERT_EQ(sidebar_width, 238);
  ASSERT_GT(room.left(), fixed_places["stopPushButton"].right());

  const std::string model =
      "/Applications/Kestrovia.app/Contents/Resources/kestrovia/shape_predictor_68_face_landmarks.dat";
  const std::string analysis_stopped = "Session ended: the analysis process stopped (start-up failed: ";
  // The longest path macOS takes: a word wider than the whole row.
  std::string long_path = "/Users/clinician";
  while (long_path.size() < 1000) long_path += "/session_archive_2026";
  // The cases run on one window in this order, so each one starts from the layout the previous
  // text left behind; the last one checks the way back from a tall window. `long_path` begins with
  // 16 characters and grows by 21 at a time until it reaches 1000, which makes 16 + 47 * 21 =
  // 1003.
  const struct {
    std::string text;
    bool own_row;           // too long for the room right of the buttons
    // False for a text with a word that must be split: the quoted file name is wider than the
    // narrow room beside the buttons, and `long_path` is wider even than the full row. The model
    // path is long too, but fits on a line of the full row.
    bool breaks_at_blanks;  // no word wider than a line
  } cases[] = {
      {"", false, true},
      {"Live (Not Streaming)", false, true},
      {"Camera busy — close other apps or switch them to Kestrovia Virtual Camera", false, true},
      {"Previous session still ending — please wait", false, true},
      {"Session ended: the recording process stopped (killed by signal 9).", false, true},
      {analysis_stopped + "landmark model '/dev/zero' is not an existing regular file).", false, true},
      {"Session ended: the capture process stopped (start-up failed: the camera is in use by another application).",
       false, true},
      {"Session ended: the capture process stopped (start-up failed: the camera could not be started).", false,
       true},
      {"Session ended: the capture process stopped (the camera stopped delivering frames).", false, true},
      {"Session ended: the capture process stopped (start-up failed: 'shape_predictor_68_face_landmarks').", false,
       false},
      {analysis_stopped + "landmark model '" + model + "' is not an existing regular file).", true, true},
      // What the landmark library says of a damaged model file, on one line.
      {analysis_stopped + "An error occurred while trying to read the first object from the file '" + model +
           "'. ERROR: Error deserializing object of type int64 while deserializing a floating point number. while "
           "deserializing a dlib::matrix while deserializing object of type std::vector while deserializing object "
           "of type std::vector while deserializing object of type std::vector).",
       true, true},
      {analysis_stopped + "landmark model '" + long_path + "' is not an existing regular file).", true, false},
      // Back in the room, the window at its height again.
      {"Press Start", false, true},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    SCOPED_TRACE(c.text);
    // Sent from another thread as a session does, then joined, so `c` outlives the use of the
    // reference. The label changes later, in the GUI thread. The tool tip carries the text without
    // line breaks, which makes it the thing to wait for.
    std::thread([&] { window->safe_update_label(c.text); }).join();
    ASSERT_TRUE(windowtest::wait_until([&] { return line->toolTip() == text; }));
    layout_settled();
    EXPECT_EQ(place_in(window.get(), "sidebar").width(), sidebar_width);
    for (const char* name : fixed_widgets) EXPECT_EQ(place_in(window.get(), name), fixed_places[name]) << name;
    const QRect shown = place_in(window.get(), "statusLabel");
    if (c.own_row) {
      // The row of its own starts below the buttons and spans exactly the width of the preview.
      // The window grows by as much as the control area does, so no height is taken from the
      // preview.
      EXPECT_GT(shown.top(), fixed_places["stopPushButton"].bottom());
      EXPECT_EQ(shown.left(), preview.left());
      EXPECT_EQ(shown.width(), preview.width());
      EXPECT_EQ(window->height() - window_size.height(),
                place_in(window.get(), "controls").height() - controls.height());
    } else {
      EXPECT_EQ(shown, room);
      EXPECT_EQ(window->size(), window_size);
    }
    EXPECT_EQ(window->width(), window_size.width());
    EXPECT_TRUE(window->centralWidget()->geometry().contains(shown));

    // Every line in the label's rect: none wider, none below it.
    const QStringList lines = line->text().split(QLatin1Char('\n'));
    const QFontMetrics metrics = line->fontMetrics();
    // The label's text already contains the line breaks the window put in, so counting its lines
    // gives the height needed. Together with the width of each line this shows that nothing is
    // clipped.
    EXPECT_LE(lines.size() * metrics.lineSpacing(), line->contentsRect().height()) << lines.size() << " lines";
    for (const QString& one : lines) {
      EXPECT_LE(metrics.horizontalAdvance(one), line->contentsRect().width()) << one.toStdString();
    }
    // Nothing cut: line breaks take the place of blanks, or stand inside a word too wide for a line.
    const auto letters = [](QString t) { return t.remove(QLatin1Char(' ')).remove(QLatin1Char('\n')); };
    // Blanks and line breaks are removed from both sides, so the comparison holds wherever a line
    // was broken, and a lost or shortened piece still shows.
    EXPECT_EQ(letters(line->text()), letters(text)) << line->text().toStdString();
    if (c.breaks_at_blanks) {
      // A break inside a word would turn into a blank that the text does not have, so this
      // stricter comparison is left to the texts whose breaks fall on blanks.
      EXPECT_EQ(QString(line->text()).replace(QLatin1Char('\n'), QLatin1Char(' ')), text);
    }
  }
}

// A window that grows for its status text past the bottom of its screen moves up, no further
// than the screen's top; it stays there when it shrinks back.
TEST_F(MainWindowTest, AWindowGrownForItsStatusTextStaysOnItsScreen) {
  auto window = make_window();
  window->show();
  QApplication::processEvents();
  const QRect screen = window->screen()->availableGeometry();
  // Starts 300 pixels below the top of the screen, so there is both room to move up and a known
  // position to measure from.
  window->move(screen.left(), screen.top() + 300);
  QApplication::processEvents();
  ASSERT_EQ(window->frameGeometry().top(), screen.top() + 300);

  // A single word of 600 letters needs several lines even on the full row, which makes the window
  // grow well past its 800 pixels.
  window->update_label(QString::fromStdString("Session ended: the analysis process stopped (start-up failed: " +
                                              std::string(600, 'x') + ")."));
  QApplication::processEvents();
  ASSERT_GT(window->height(), 800);
  const int grown = window->frameGeometry().height();
  // Makes sure the grown window would really pass the bottom of this screen; without that the test
  // would prove nothing. QRect::bottom() is the last row inside the rectangle, hence the - 1 here
  // and the + 1 below.
  ASSERT_GT(screen.top() + 300 + grown - 1, screen.bottom());
  // The least move that brings the bottom edge back, limited by the screen's top. On a screen from
  // 0 to 999 a window 900 high moves from 300 to 100. On one from 0 to 799 it would need -100, and
  // stops at 0 so that its title bar stays in reach.
  const int moved_top = std::clamp(screen.bottom() + 1 - grown, screen.top(), screen.top() + 300);
  EXPECT_EQ(window->frameGeometry().top(), moved_top);
  window->update_label(QStringLiteral("Press Start"));
  QApplication::processEvents();
  EXPECT_EQ(window->height(), 800);
  EXPECT_EQ(window->frameGeometry().top(), moved_top);
}

// Frames handed over from another thread are shown in order, the newest last; while the GUI
// thread is blocked only a few of them wait for it.
TEST_F(MainWindowTest, FramesFromAnotherThreadKeepOrderAndAreCappedWhileTheGuiStalls) {
  auto window = make_window();
  std::vector<int> travelled;  // blue values of the frames that reached the GUI thread
  // The queued connection records the frames as they pass through the GUI thread's event loop, so
  // dropped frames are missing from the list and the order is that of arrival.
  QObject::connect(
      window.get(), &MainAppWindow::frame_ready, window.get(),
      [&](const cv::Mat& frame) { travelled.push_back(frame.at<cv::Vec3b>(0, 0)[0]); }, Qt::QueuedConnection);
  constexpr int kFrames = 60;
  std::vector<cv::Mat> handed(kFrames);
  // Frame i has the blue value i + 1, so the values run from 1 to 60 and tell which frame was
  // shown or dropped.
  for (int i = 0; i < kFrames; ++i) handed[i] = cv::Mat(540, 960, CV_8UC3, cv::Scalar(i + 1, 0, 0));
  std::atomic<bool> all_handed{false};
  std::thread session([&] {
    for (const cv::Mat& frame : handed) {
      window->safe_update_frame(frame);
      std::this_thread::sleep_for(33ms);  // 30 frames a second for 2 s
    }
    all_handed = true;
  });
  while (!all_handed) std::this_thread::sleep_for(10ms);  // the GUI thread is blocked
  int held = 0;
  // A cv::Mat counts the owners of its pixels. `handed` holds one reference, so a count above 1
  // means that the window or its event queue still keeps that frame. This is measured before the
  // GUI thread runs its events again; afterwards the queue would be empty.
  for (const cv::Mat& frame : handed) held += frame.u->refcount > 1 ? 1 : 0;
  EXPECT_LE(held, static_cast<int>(MainAppWindow::PENDING_FRAME_LIMIT) + 1);
  session.join();

  // Frames may be dropped during the stall, but not the newest: value 60 has to arrive, or the
  // preview would stay on an old picture until another frame came.
  ASSERT_TRUE(windowtest::wait_until([&] { return !travelled.empty() && travelled.back() == kFrames; }));
  EXPECT_TRUE(std::is_sorted(travelled.begin(), travelled.end()));
  // A sorted list without equal neighbours is strictly rising, so no frame was overtaken or
  // delivered twice. Gaps are allowed, as they are the frames dropped while the GUI thread was
  // blocked.
  EXPECT_EQ(std::adjacent_find(travelled.begin(), travelled.end()), travelled.end());
  EXPECT_EQ(shown_pixel(preview(*window), 0, 0), QColor(0, 0, kFrames));

  // With the GUI thread free, every frame travels.
  travelled.clear();
  // The next frame is handed over only after the previous one has arrived, so the limit on waiting
  // frames does not come into play and the values 1 to 10 must be complete.
  for (int i = 0; i < 10; ++i) {
    std::thread([&] { window->safe_update_frame(handed[i]); }).join();
    ASSERT_TRUE(windowtest::wait_until([&] { return travelled.size() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_EQ(travelled, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// --- Session control ---------------------------------------------------------------------

TEST_F(MainWindowTest, SecondStartWhileRunningIsIgnored) {
  auto window = make_window();
  testing::internal::CaptureStdout();
  click(*window, "startPushButton");
  // The status and the grey preview are set within the click itself, before any event is handled,
  // so they can be checked without waiting.
  EXPECT_EQ(status(*window), "Configuring Camera");
  EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kStartGrey);
  click(*window, "startPushButton");
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("main.MainWindow.start_program() - Called but start_button_event already set, ignoring"),
            std::string::npos);
  EXPECT_NE(lines.find("main.MainWindow.start_program() -  Starting Kestrovia thread"), std::string::npos);
  ASSERT_TRUE(windowtest::wait_until([&] { return shown_pixel(preview(*window), 5, 5) != kStartGrey; }));
  EXPECT_EQ(pipelines_made(), 1);
  click(*window, "stopPushButton");
  wait_for_sessions_ended(1);
  // Checked again after the end, so that a second press that was merely put off until the session
  // was over would show up as a second pipeline.
  EXPECT_EQ(pipelines_made(), 1);
}

TEST_F(MainWindowTest, EndWithoutSessionThenStart) {
  auto window = make_window();
  click(*window, "stopPushButton");
  EXPECT_EQ(status(*window), "Session Stopped");
  EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
  EXPECT_TRUE(window->stop_button_event.is_set());
  EXPECT_FALSE(window->start_button_event.is_set());

  // pause_program() toggles, so with no session it sets the pause flag. Together with the stop
  // flag from the click above, that leaves two stale flags which the next start has to clear, or
  // the new session would begin stopped or paused.
  window->pause_program();
  click(*window, "startPushButton");
  EXPECT_FALSE(window->stop_button_event.is_set());
  EXPECT_FALSE(window->pause_button_event.is_set());
  EXPECT_TRUE(window->start_button_event.is_set());
  click(*window, "stopPushButton");
  wait_for_sessions_ended(1);
}

TEST_F(MainWindowTest, StartAfterEndStartsANewSession) {
  auto window = make_window();
  for (int session = 1; session <= 2; ++session) {
    click(*window, "startPushButton");
    EXPECT_EQ(status(*window), "Configuring Camera");
    EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kStartGrey);
    EXPECT_FALSE(window->stop_button_event.is_set());
    EXPECT_FALSE(window->pause_button_event.is_set());
    // Without this wait Stop could come before the session has built its pipeline, and the count
    // would not match the number of the session.
    ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == session; }));
    click(*window, "stopPushButton");
    wait_for_sessions_ended(session);
    EXPECT_EQ(status(*window), "Session Stopped");
    EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
  }
}

TEST_F(MainWindowTest, StartWhileThePreviousSessionIsEndingIsRefused) {
  auto window = make_window();
  // Set without the log's lock, which is sound only because no session thread exists yet. Once one
  // is running the flag is changed through release_join(), which also wakes the waiting thread.
  log->hold_join = true;
  click(*window, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 1; }));
  click(*window, "stopPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] {
    std::lock_guard lock(log->mutex);
    return log->stops > 0;
  }));
  // The session thread now waits in its shutdown.
  for (int press = 0; press < 2; ++press) {
    // Pressed twice, because a refusal that cleared the stop flag or set the start flag would let
    // the second press through while the old session is still shutting down.
    click(*window, "startPushButton");
    EXPECT_EQ(status(*window), "Previous session still ending — please wait");
    EXPECT_TRUE(window->stop_button_event.is_set());
    EXPECT_FALSE(window->start_button_event.is_set());
  }
  // A second window of the process is refused as well: one session at a time.
  auto other = make_window();
  click(*other, "startPushButton");
  EXPECT_EQ(status(*other), "Previous session still ending — please wait");
  EXPECT_FALSE(other->start_button_event.is_set());

  log->release_join();
  wait_for_sessions_ended(1);
  EXPECT_FALSE(MainAppWindow::any_session_running());
  QTest::qWait(100);  // frames still under way do not cover the stopped state
  EXPECT_EQ(status(*window), "Session Stopped");
  EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
  // The refusals leave nothing behind: once the old session is over the same window starts again,
  // and the second pipeline is the first one built since then.
  click(*window, "startPushButton");
  EXPECT_EQ(status(*window), "Configuring Camera");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 2; }));
  click(*window, "stopPushButton");
  wait_for_sessions_ended(2);
}

TEST_F(MainWindowTest, RefusedStartShowsTheReadyTextOnceNoSessionIsLeft) {
  // Log Out while the session is still ending, then START in the next sign-in's window.
  auto signed_out = make_window();
  signed_out->show();
  log->hold_join = true;
  click(*signed_out, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 1; }));
  click(*signed_out, "logoutPushButton");
  auto next = make_window();
  next->show();
  click(*next, "startPushButton");
  EXPECT_EQ(status(*next), "Previous session still ending — please wait");

  log->release_join();
  // The end is counted through the signed-out window's connection, so that window object has to
  // stay alive although it is no longer shown.
  wait_for_sessions_ended(1);
  // Nothing is pressed in between: the refused window has to notice by itself that no session is
  // left and go back to its ready text.
  EXPECT_TRUE(windowtest::wait_until([&] { return status(*next) == "Press Start"; }))
      << status(*next).toStdString();
  click(*next, "startPushButton");
  EXPECT_EQ(status(*next), "Configuring Camera");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 2; }));
  click(*next, "stopPushButton");
  wait_for_sessions_ended(2);
}

TEST_F(MainWindowTest, SessionEndingByItselfLeavesTheWindowStopped) {
  auto window = make_window();
  click(*window, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return shown_pixel(preview(*window), 5, 5) != kStartGrey; }));
  {
    std::lock_guard lock(log->mutex);
    // Makes the pipeline throw on the session thread's next request for a frame, so the session
    // ends without Stop having been pressed. The window must still clear its start flag, or later
    // presses would be ignored.
    log->fail_frames = true;
  }
  wait_for_sessions_ended(1);
  EXPECT_EQ(status(*window), "Session Stopped");
  EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
  EXPECT_FALSE(window->start_button_event.is_set());
  {
    std::lock_guard lock(log->mutex);
    log->fail_frames = false;
  }
  click(*window, "startPushButton");
  EXPECT_EQ(status(*window), "Configuring Camera");
  click(*window, "stopPushButton");
  wait_for_sessions_ended(2);
}

TEST_F(MainWindowTest, SessionEndedByAStoppedWorkerNamesItInTheStatus) {
  auto window = make_window();
  click(*window, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return shown_pixel(preview(*window), 5, 5) != kStartGrey; }));
  {
    std::lock_guard lock(log->mutex);
    // The pipeline hands this value out once and empties it, so the next session does not end for
    // the same reason. The exit code -9 appears in the text as signal 9.
    log->ended_worker = kestrovia::WorkerEnd{"analysis", -9};
  }
  wait_for_sessions_ended(1);
  EXPECT_EQ(status(*window), "Session ended: the analysis process stopped (killed by signal 9).");
  EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
  EXPECT_FALSE(window->start_button_event.is_set());
  // The next session that ends on Stop says so again.
  click(*window, "startPushButton");
  click(*window, "stopPushButton");
  wait_for_sessions_ended(2);
  EXPECT_EQ(status(*window), "Session Stopped");
}

TEST_F(MainWindowTest, OverlayChoiceSurvivesSessionsAndPauseToggles) {
  auto window = make_window();
  auto* overlay = child<QPushButton>(window.get(), "overlayTogglePushButton");
  // The caption names what a click would do next: once the flag is set the button offers to show
  // the colours again. A start clears the stop and pause flags but must leave this one alone,
  // since it is the user's setting and not part of a session.
  overlay->click();
  EXPECT_EQ(overlay->text(), "SHOW COLORS");
  EXPECT_TRUE(window->overlay_toggle_button_event.is_set());
  click(*window, "startPushButton");
  window->pause_program();
  EXPECT_EQ(status(*window), "Session Paused");
  EXPECT_TRUE(window->pause_button_event.is_set());
  window->pause_program();
  EXPECT_EQ(status(*window), "Session Running");
  EXPECT_FALSE(window->pause_button_event.is_set());
  click(*window, "stopPushButton");
  wait_for_sessions_ended(1);
  click(*window, "startPushButton");
  EXPECT_EQ(overlay->text(), "SHOW COLORS");
  EXPECT_TRUE(window->overlay_toggle_button_event.is_set());
  click(*window, "stopPushButton");
  wait_for_sessions_ended(2);
  overlay->click();
  EXPECT_EQ(overlay->text(), "HIDE COLORS");
  EXPECT_FALSE(window->overlay_toggle_button_event.is_set());
}

TEST_F(MainWindowTest, LogOutStopsTheSessionAndOpensTheSignIn) {
  auto window = make_window();
  window->show();
  click(*window, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 1; }));
  click(*window, "logoutPushButton");
  EXPECT_TRUE(window->stop_button_event.is_set());
  EXPECT_FALSE(window->isVisible());
  // Top-level widgets also include hidden ones and other windows, so visible sign-in windows are
  // counted by type. Exactly one must have been opened.
  int login_windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qobject_cast<kestrovia::app::LoginWindow*>(widget) && widget->isVisible()) ++login_windows;
  }
  EXPECT_EQ(login_windows, 1);
  wait_for_sessions_ended(1);
  EXPECT_FALSE(MainAppWindow::any_session_running());
}

TEST_F(MainWindowTest, ClosingOrDestroyingTheWindowEndsItsSession) {
  auto window = make_window();
  window->show();
  click(*window, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 1; }));
  // Closing hides the window but the object remains, held by the test, so its session ends in the
  // background and is counted as usual. Destroying it, below, blocks until the thread is done, and
  // the running state can be checked at once without waiting for a count.
  window->close();
  EXPECT_TRUE(window->stop_button_event.is_set());
  wait_for_sessions_ended(1);

  auto destroyed = make_window();
  click(*destroyed, "startPushButton");
  ASSERT_TRUE(windowtest::wait_until([&] { return pipelines_made() == 2; }));
  destroyed.reset();  // waits for its session thread
  EXPECT_FALSE(MainAppWindow::any_session_running());
}

TEST_F(MainWindowTest, StartOnMacOSNeedsTheCameraExtension) {
  // Replaced before the window is made, because environment() takes the factory from whichever
  // object is in place at that time.
  extension = std::make_unique<FakeExtensionSystem>("activated waiting for user approval");
  auto window = make_window();
  click(*window, "startPushButton");
  EXPECT_EQ(status(*window), "Complete Virtual Camera Setup");
  EXPECT_FALSE(child<QPushButton>(window.get(), "startPushButton")->isEnabled());
  EXPECT_FALSE(child<QWidget>(window.get(), "installVCamLabel")->isHidden());
  EXPECT_FALSE(child<QWidget>(window.get(), "installVCamPushButton")->isHidden());
  EXPECT_FALSE(window->start_button_event.is_set());
  // The refused start must return before it touches the session flags: neither flag is set and no
  // pipeline is built. The disabled button and the visible install controls leave setup as the
  // next step.
  EXPECT_FALSE(window->stop_button_event.is_set());
  EXPECT_EQ(pipelines_made(), 0);
}

TEST_F(MainWindowTest, FailingExtensionCheckChangesNothing) {
  // Works on a copy of the usual environment with one factory replaced. The window is built
  // directly and so lacks make_window()'s session counter, which is not needed because no session
  // may start.
  auto window = std::make_unique<MainAppWindow>(kClinician, [&] {
    auto env = std::make_shared<AppEnvironment>(*environment());
    env->make_driver_manager = []() -> std::unique_ptr<kestrovia::virtualcam_driver_manager::DriverManager> {
      throw std::runtime_error("extension list unreadable");
    };
    return env;
  }());
  testing::internal::CaptureStderr();
  child<QPushButton>(window.get(), "startPushButton")->click();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("extension list unreadable"), std::string::npos);
  EXPECT_EQ(status(*window), "Press Start");
  EXPECT_TRUE(child<QPushButton>(window.get(), "startPushButton")->isEnabled());
  EXPECT_FALSE(window->start_button_event.is_set());
  EXPECT_EQ(pipelines_made(), 0);
}

// --- Performance alerts ------------------------------------------------------------------

void alert_from_thread(MainAppWindow& window, const std::vector<std::string>& levels) {
  // The join means the reports have been handed over in their order, not that a box is open yet.
  // Callers wait, because boxes appear once the GUI thread handles its events.
  std::thread([&] {
    for (const std::string& level : levels) window.safe_performance_alert(level);
  }).join();
}

// Looks through the children of one window, so boxes of other windows do not count. The visibility
// check is needed because a box that was closed can remain as a hidden child.
std::vector<QMessageBox*> open_boxes(QWidget* window) {
  std::vector<QMessageBox*> boxes;
  for (QMessageBox* box : window->findChildren<QMessageBox*>()) {
    if (box->isVisible()) boxes.push_back(box);
  }
  return boxes;
}

TEST_F(MainWindowTest, BacklogNoticeOncePerSession) {
  auto window = make_window();
  window->show();
  click(*window, "startPushButton");
  // Three backlog reports must lead to one notice, and "warning" to no box. The further wait gives
  // a wrongly opened second box time to appear.
  alert_from_thread(*window, {"analysis_backlog", "analysis_backlog", "warning", "analysis_backlog"});
  ASSERT_TRUE(windowtest::wait_until([&] { return open_boxes(window.get()).size() == 1; }));
  QTest::qWait(100);
  ASSERT_EQ(open_boxes(window.get()).size(), 1u);
  QMessageBox* notice = open_boxes(window.get())[0];
  EXPECT_EQ(notice->windowTitle(), "Readings Delayed");
  EXPECT_EQ(notice->icon(), QMessageBox::Information);
  EXPECT_FALSE(notice->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  notice->accept();
  // The first notice is already closed, so a window that merely avoided two open boxes would open
  // another one here. The limit holds for the session, and the next start lifts it.
  alert_from_thread(*window, {"analysis_backlog"});
  QTest::qWait(100);
  EXPECT_TRUE(open_boxes(window.get()).empty());
  EXPECT_TRUE(window->start_button_event.is_set());  // the session goes on

  click(*window, "stopPushButton");
  wait_for_sessions_ended(1);
  click(*window, "startPushButton");
  alert_from_thread(*window, {"analysis_backlog"});
  ASSERT_TRUE(windowtest::wait_until([&] { return open_boxes(window.get()).size() == 1; }));
  open_boxes(window.get())[0]->accept();
  click(*window, "stopPushButton");
  wait_for_sessions_ended(2);
}

// One report that ends the session, with the box expected for it. `says_saved` tells whether the
// text mentions saved readings: it does for the backlog ending with session logging on, and must
// not with logging off.
struct EndingCase {
  const char* level;
  bool session_logging;
  QMessageBox::Icon icon;
  const char* title;
  bool says_saved;
};

TEST_F(MainWindowTest, SessionEndingAlertsOpenOneBoxOnTopAndStop) {
  const std::vector<EndingCase> cases = {
      {"critical", false, QMessageBox::Critical, "Session Closed — Performance Issue", false},
      {"backlog_critical", false, QMessageBox::Warning, "Session Ended — Readings Too Far Behind", false},
      {"backlog_critical", true, QMessageBox::Warning, "Session Ended — Readings Too Far Behind", true},
  };
  int sessions = 0;
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.session_logging ? " with logging" : ""));
    constants.ENABLE_SESSION_LOGGING = c.session_logging;
    auto window = make_window();
    window->show();
    click(*window, "startPushButton");
    ++sessions;
    // An open notice is closed by the ending box; a second ending report does nothing.
    alert_from_thread(*window, {"analysis_backlog"});
    ASSERT_TRUE(windowtest::wait_until([&] { return open_boxes(window.get()).size() == 1; }));
    // The first ending report decides the box. The others follow at once from the same thread, so
    // they arrive while the session is already being ended and must neither replace the title nor
    // add a box or a notice.
    alert_from_thread(*window, {c.level, "critical", "backlog_critical", "analysis_backlog"});
    ASSERT_TRUE(windowtest::wait_until([&] {
      auto boxes = open_boxes(window.get());
      // Counting alone would not do: the earlier notice is also a single open box, so the title
      // shows that the change has taken place.
      return boxes.size() == 1 && boxes[0]->windowTitle() == c.title;
    }));
    QTest::qWait(100);
    const auto boxes = open_boxes(window.get());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->icon(), c.icon);
    EXPECT_TRUE(boxes[0]->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(boxes[0]->text().contains("The readings analysed so far have been saved."), c.says_saved);
    // Compares two truth values, so the sentence must be present for "backlog_critical" and absent
    // for "critical".
    EXPECT_TRUE(boxes[0]->text().contains("the last part of the session was not processed") ==
                (std::string(c.level) == "backlog_critical"));
    EXPECT_EQ(status(*window), "Session Stopped");
    EXPECT_EQ(shown_pixel(preview(*window), 5, 5), kWhite);
    EXPECT_TRUE(window->stop_button_event.is_set());
    EXPECT_FALSE(window->start_button_event.is_set());
    wait_for_sessions_ended(sessions);
    boxes[0]->accept();
    click(*window, "startPushButton");  // idle again: START is accepted
    EXPECT_EQ(status(*window), "Configuring Camera");
    click(*window, "stopPushButton");
    // Each case runs two sessions, and the count goes on across the cases: the first waits for 1
    // and 2, the second for 3 and 4, the third for 5 and 6.
    wait_for_sessions_ended(++sessions);
  }
}

// On macOS the application is made the active one before the box is raised; a failing
// activation is ignored and the session still stops. Other platforms only raise the box.
TEST_F(MainWindowTest, SessionEndingAlertActivatesTheApplicationOnMacOSOnly) {
  struct Case {
    bool macos;
    bool fails;
    int activations;
  };
  int sessions = 0;
  for (const Case& c : {Case{true, false, 1}, Case{true, true, 1}, Case{false, false, 0}}) {
    SCOPED_TRACE(std::string(c.macos ? "macOS" : "Windows") + (c.fails ? ", activation failing" : ""));
    constants.IS_MACOS = c.macos;
    constants.IS_WINDOWS = !c.macos;
    // Both values are read when the activation callback runs, so they are set afresh before the
    // window of this case can raise a box.
    activations = 0;
    activation_fails = c.fails;
    auto window = make_window();
    window->show();
    click(*window, "startPushButton");
    alert_from_thread(*window, {"critical"});
    ASSERT_TRUE(windowtest::wait_until([&] { return open_boxes(window.get()).size() == 1; }));
    EXPECT_EQ(activations, c.activations);
    // Checked in the case with the throwing activation too: the exception must not leave the alert
    // half handled, with a box open and the session still running.
    EXPECT_EQ(status(*window), "Session Stopped");
    EXPECT_TRUE(window->stop_button_event.is_set());
    wait_for_sessions_ended(++sessions);
    open_boxes(window.get())[0]->accept();
  }
}

}  // namespace
}  // namespace mainwindowtest

#include "main_window_test.moc"
