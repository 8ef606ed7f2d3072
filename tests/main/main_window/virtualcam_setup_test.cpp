// The main window's virtual-camera set-up offscreen: on macOS the launch check, the prompt's
// faces, the set-up button, the one recheck after the user's return and the approval dialog
// with its countdown, over a driver manager with a recording program runner and a temporary
// root; on Windows the filter install in the background over the recording shell and the
// in-memory registry.
#include <gtest/gtest.h>

#include <QPalette>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <future>
#include <optional>
#include <vector>

#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"
#include "kestrovia/platform/windows/vcam_manager/vcam_manager.h"
#include "main_window_fixture.h"
#include "standin/win32_shell/registry.h"
#include "standin/win32_shell/shell.h"

namespace mainwindowtest {
namespace {

using namespace std::chrono_literals;
namespace sp = standin::system_programs;
namespace dm = kestrovia::virtualcam_driver_manager;

// The tests compare these texts whole, line breaks included, so a wording change in the window
// needs the same change here. The warning is also the label's expected text while the prompt is
// hidden.
const QString kWarningText = QStringLiteral(
    "WARNING!\nNo virtual camera installation detected.\nTo use Kestrovia with Zoom\nor other telehealth platforms\n"
    "you must first install the\nvirtual camera extension!");
// Shared by the prompt's label after an installer launch and by the approval dialog, each of which
// puts its own heading in front.
const QString kApprovalSteps = QStringLiteral(
    "1. Enable Kestrovia Virtual Camera\n2. Enter your password\n3. Return to Kestrovia and click Set Up Virtual "
    "Camera");
// Starts with two line breaks so that it can follow kApprovalSteps directly. The dialog is
// expected to carry it when the extension is not listed or its state is unknown, but not when it
// is waiting for approval.
const QString kRecoveryHint = QStringLiteral(
    "\n\nIf no approval prompt appears, uninstall the extension, restart Kestrovia, and click Set Up Virtual Camera "
    "again.");
// Expected on both platforms, since the macOS and the Windows archive lookups in this fixture
// throw the same InstallerNotFound. Only the sentence in front differs.
const QString kNoArchiveText = QStringLiteral(
    "No installer ZIP found in installers/virtualcam. Expected names like Kestrovia-Virtual-Camera_1.0.0_12.zip.");

// A directory that lives exactly as long as the object, so fixture members and per-case locals
// leave nothing behind for the next run.
class TempFolder {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given and creates the directory,
  // which is why the pattern is a writable string and not a literal.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vcam-setup-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal through its argument instead of throwing a
    // filesystem error, which must not escape from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the missing parent folders first, so callers can name a deep path under an empty root.
// The temporary stream is closed at the end of its statement, so the content is on disk when the
// function returns.
void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A macOS-like root whose system programs a recording runner acts out: the extension list
// shows the extension in `state` (no entry when empty), ditto unpacks a bundle with the
// installer host and copies folders, and open answers with `open_exit_status`.
class ScriptedMacSystem {
 public:
  ScriptedMacSystem() {
    write_file(root_.path() / "System/Library/CoreServices/SystemVersion.plist", "<plist/>");
    // The handler keeps `this`. That stays valid because the mutex member makes the class neither
    // copyable nor movable, and the runner is owned by the same object.
    runner_->on_run = [this](const sp::Invocation& call, const sp::RunOptions&) -> sp::Completed {
      // Guards the list counter and the opened addresses, which the accessors below read under the
      // same mutex. The public settings are plain fields that tests write without it, between the
      // actions that start a check.
      std::lock_guard lock(mutex_);
      if (call.program == program(sp::SYSTEMEXTENSIONSCTL)) {
        // Counted before the failure branch, so a reading that fails is still a check. The recheck
        // tests rely on that when they compare counts.
        ++extension_lists_;
        if (list_fails) return {1, "", "systemextensionsctl: not permitted"};
        std::string listing = "1 extension(s)\n";
        // The state ends up in the trailing brackets, as in "[activated enabled]". With an empty
        // state the listing is the header line alone, which is how the tests express an extension
        // that is not listed.
        if (!state.empty()) listing += "*\t*\tAB12\tcom.kestrovia.virtualcamera.cam (1.0/12)\tKestrovia\t[" + state + "]\n";
        return {0, listing, ""};
      }
      // The archive itself is not read: the host executable is simply written below the fourth
      // argument, the destination. That is why the ZIP path handed out by factory() has no file
      // behind it.
      if (call.program == program(sp::DITTO) && call.args.size() == 4 && call.args[0] == "-x") {
        write_file(fs::path(call.args[3]) / "Kestrovia Virtual Camera.app/Contents/MacOS/Kestrovia Virtual Camera");
        return {};
      }
      // A real recursive copy, so code that looks for the staged bundle on disk finds it. No
      // overwrite option is given, so fs::copy reports an error for a file that is already at the
      // target.
      if (call.program == program(sp::DITTO) && call.args.size() == 2) {
        fs::copy(call.args[0], call.args[1], fs::copy_options::recursive);
        return {};
      }
      if (call.program == program(sp::OPEN)) {
        // Recorded before the exit status is decided, so failed attempts show up in opened() too.
        // at() throws if open is ever called without an address.
        opened_.push_back(call.args.at(0));
        return {open_exit_status, "", ""};
      }
      // Recognised by the arguments alone, wherever the host executable lies. The text of the
      // thrown timeout is what the launch test looks for on stderr and the button test in the
      // message box.
      if (call.args == std::vector<std::string>{"--headless", "status"}) {
        if (host_status_hangs) throw sp::TimedOut("installer host status timed out");
        return {1, "", ""};
      }
      return {};
    };
  }

  // The factory the window's environment gets.
  std::function<std::unique_ptr<dm::DriverManager>()> factory() {
    // Each call builds a new manager over this one system, handing it bare pointers to the runner
    // and the console. The system must therefore outlive every window using the factory; tests
    // that make their own declare it before the window.
    return [this] {
      dm::SystemAccess access;
      access.runner = runner_.get();
      access.root = root_.path();
      access.temporary_root = temporary_.path();
      access.console = &console_;
      access.latest_installer_zip = [this] {
        // The flag is read when the installer is looked up, not when the manager is made, so a
        // test can change it at any point before the click.
        if (!archive_present) throw kestrovia::virtualcam_installer::InstallerNotFound();
        return root_.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip";
      };
      return std::make_unique<dm::DriverManager>(access);
    };
  }

  // relative_path() drops the leading slash. Without that, joining an absolute path would discard
  // the root: with root /tmp/r, "/usr/bin/tool" becomes "/tmp/r/usr/bin/tool" and not the real
  // system path.
  fs::path program(const fs::path& system_path) const { return root_.path() / system_path.relative_path(); }
  // A staged installer host from an earlier set-up, which the state check then asks.
  void stage_earlier_host() {
    write_file(root_.path() / "Applications/Extensions/Kestrovia Virtual Camera.app/Contents/MacOS/Kestrovia Virtual Camera");
  }
  int extension_lists() {
    std::lock_guard lock(mutex_);
    return extension_lists_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  const std::vector<sp::Invocation>& launches() const { return runner_->launches; }

  // The defaults describe a machine where everything is ready, so a window launched without
  // further set-up shows no prompt. Tests change only what their case is about.
  std::string state = "activated enabled";
  bool list_fails = false;
  bool host_status_hangs = false;
  bool archive_present = true;
  int open_exit_status = 0;

 private:
  TempFolder root_;
  TempFolder temporary_;
  std::ostringstream console_;
  std::mutex mutex_;
  int extension_lists_ = 0;
  std::vector<std::string> opened_;
  std::shared_ptr<sp::RecordingProgramRunner> runner_ = std::make_shared<sp::RecordingProgramRunner>();
};

// What the prompt shows.
struct Face {
  bool start_enabled;
  bool label_shown;
  // Compared even when the label is hidden, so an expected face has to name the text the hidden
  // label still holds.
  QString label_text;
  bool button_shown;
  bool operator==(const Face&) const = default;
};

// googletest uses this to print both faces when a comparison fails. The flags come out as 0 or 1.
std::ostream& operator<<(std::ostream& out, const Face& face) {
  return out << "start " << face.start_enabled << ", label " << face.label_shown << " \""
             << face.label_text.toStdString() << "\", button " << face.button_shown;
}

const Face kFaceClear{true, false, kWarningText, false};
const Face kFaceNeeded{false, true, kWarningText, true};
// Built from kApprovalSteps during dynamic initialisation, which follows the order of definition
// within a source file, so it must stay below the texts it uses.
const Face kFaceSteps{false, true, QStringLiteral("Virtual camera installer started.\n\nNext steps:\n") + kApprovalSteps, true};

class VirtualCamSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVIA_STANDIN_CAMERAS", "name=Cam A,uid=A-1,source=pattern:64x48@15", 1);
    // `constants` is the fixture's own copy of the settings, and googletest makes a new fixture
    // for each test, so these changes do not carry over. The Windows fixture flips the two
    // platform flags after calling this.
    constants.IS_MACOS = true;
    constants.IS_WINDOWS = false;
    // One second keeps the locked approval dialog short, and it is the number the tests expect in
    // "Open Camera Extensions (1)".
    constants.VCAM_DIALOG_COUNTDOWN_SEC = 1;
  }

  // The environment points back into the fixture: it holds the address of `constants`, and its
  // factories capture `this` or the members' addresses. Changes made to those members later are
  // seen by windows already open, and no window may outlive the fixture.
  std::shared_ptr<AppEnvironment> environment() {
    auto env = std::make_shared<AppEnvironment>(AppEnvironment::deployed());
    env->constants = &constants;
    env->updater = std::make_shared<CountingUpdater>();
    env->make_driver_manager = mac.factory();
    env->make_vcam_manager = [this] {
      kestrovia::vcam_manager::ManagerAccess access;
      access.registry = &registry;
      access.shell = &shell;
      access.install_dir = install_dir.path() / "Kestrovia" / "VirtualCamera";
      access.latest_installer_zip = [this] {
        // An empty path stands for "no archive found", the state each test starts in until it
        // assigns a ZIP.
        if (windows_archive.empty()) throw kestrovia::virtualcam_installer::InstallerNotFound();
        return windows_archive;
      };
      // Simulated time: the registration wait ends at once.
      auto now = std::make_shared<double>(0.0);
      // Clock and sleep share one number, so sleeping is what moves time on: from 0.0, a sleep of
      // 0.5 makes the clock read 0.5 with no real delay. The shared pointer keeps the number alive
      // as long as either function exists.
      access.clock = [now] { return *now; };
      access.sleep = [now](double seconds) { *now += seconds; };
      return std::make_unique<kestrovia::vcam_manager::VCamManager>(access);
    };
    env->make_session_parts = [] {
      kestrovia::SessionParts parts;
      parts.make_pipeline = [](const kestrovia::SessionConfig&) {
        return std::make_unique<RecordingPipeline>(std::make_shared<PipelineLog>());
      };
      parts.websocket_server = std::make_unique<QuietFrameServer>();
      parts.upload = [](const kestrovia::UserCredentials&) {};
      return parts;
    };
    return env;
  }

  // A window whose launch check has run.
  std::unique_ptr<MainAppWindow> launched_window() {
    // The constructor leaves the launch check to the event loop, so the face is settled only after
    // processEvents(). Tests that change `mac` for the launch check must do so before calling
    // this.
    auto window = std::make_unique<MainAppWindow>(kClinician, environment());
    window->show();
    QCoreApplication::processEvents();
    return window;
  }

  Face face(MainAppWindow& window) {
    // isHidden() reports a widget's own flag, whereas isVisible() is also false for children of a
    // window that is not shown. The face can therefore be read before show().
    return {child<QPushButton>(&window, "startPushButton")->isEnabled(),
            !child<QLabel>(&window, "installVCamLabel")->isHidden(), child<QLabel>(&window, "installVCamLabel")->text(),
            !child<QPushButton>(&window, "installVCamPushButton")->isHidden()};
  }
  QString status(MainAppWindow& window) { return child<QLabel>(&window, "statusLabel")->text(); }
  QPushButton* setup_button(MainAppWindow& window) { return child<QPushButton>(&window, "installVCamPushButton"); }

  // Presses the set-up button with the extension waiting for approval: the installer is
  // launched and the recheck armed.
  void launch_installer(MainAppWindow& window) {
    // Set before the click, because the button's handler reads the state at that moment: with
    // "activated enabled" it would report a ready camera and launch nothing.
    mac.state = "activated waiting for user approval";
    window.set_virtualcam_setup_ui(true, true);
    setup_button(window)->click();
    // A fatal assertion in a helper ends only the helper, so on failure the calling test still
    // runs on with the recheck possibly not armed.
    ASSERT_EQ(face(window), kFaceSteps);
  }

  // Declared first, so it is constructed before the other members and destroyed after them. Qt
  // needs an application object before any widget is made.
  windowtest::Application application;
  Constants constants = Constants::get();
  ScriptedMacSystem mac;
  standin::win32_shell::MemoryRegistry registry;
  standin::win32_shell::RecordingShell shell;
  TempFolder install_dir;
  fs::path windows_archive;
};

// --- Launch check and faces ------------------------------------------------------------

TEST_F(VirtualCamSetupTest, LaunchCheckShowsThePromptOnlyForAMissingExtension) {
  struct Case {
    const char* name;
    std::string state;
    bool check_fails;
    Face face;
    QString status;
  };
  const std::vector<Case> cases = {
      {"installed", "activated enabled", false, kFaceClear, "Press Start"},
      {"waiting for approval", "activated waiting for user approval", false, kFaceNeeded, "Complete Virtual Camera Setup"},
      {"not listed", "", false, kFaceNeeded, "Complete Virtual Camera Setup"},
      // The list cannot be read and the earlier host's status times out.
      {"check fails", "", true, kFaceClear, "Press Start"},
  };
  // All cases share `mac`, so each one sets every flag again. The staged host cannot be taken back
  // this way, which is why the failing case comes last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mac.state = c.state;
    mac.list_fails = c.check_fails;
    mac.host_status_hangs = c.check_fails;
    // With the list unreadable, the check turns to the host for its status. The host file has to
    // exist for that, or the timeout would not be reached.
    if (c.check_fails) mac.stage_earlier_host();
    auto window = std::make_unique<MainAppWindow>(kClinician, environment());
    EXPECT_EQ(face(*window), kFaceClear) << "before the event loop turns";
    // Capturing starts before the event loop turns, since the check and its error message come
    // from there.
    testing::internal::CaptureStderr();
    window->show();
    QCoreApplication::processEvents();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(face(*window), c.face);
    EXPECT_EQ(status(*window), c.status);
    // Compares in both directions: the timeout must be reported in the failing case and must be
    // absent in the other three.
    EXPECT_EQ(errors.find("installer host status timed out") != std::string::npos, c.check_fails) << errors;
  }
}

TEST_F(VirtualCamSetupTest, LaunchCheckSurvivesADriverManagerThatCannotBeMade) {
  auto env = environment();
  // The exception is thrown while the event loop runs the launch check, so the window has to catch
  // it itself. The window is never shown here, so the check does not depend on show().
  env->make_driver_manager = []() -> std::unique_ptr<dm::DriverManager> { throw std::runtime_error("no system"); };
  auto window = std::make_unique<MainAppWindow>(kClinician, env);
  testing::internal::CaptureStderr();
  QCoreApplication::processEvents();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no system"), std::string::npos);
  EXPECT_EQ(face(*window), kFaceClear);
  EXPECT_EQ(status(*window), "Press Start");
}

TEST_F(VirtualCamSetupTest, FacesSetStartLabelAndButton) {
  struct Case {
    bool setup_required, show_action_button, show_install_steps;
    Face face;
  };
  const std::vector<Case> cases = {
      {false, false, false, kFaceClear},
      {true, true, false, kFaceNeeded},
      {true, true, true, kFaceSteps},
      {true, false, false, {false, true, kWarningText, false}},
      // The label's text follows the flag even while it is hidden.
      {false, true, true, {true, false, kFaceSteps.label_text, false}},
  };
  auto window = launched_window();
  // One window serves all rows, so each call must also undo what the previous row set. The last
  // row, for instance, has to hide the label and enable Start again after a row that did the
  // opposite.
  for (const Case& c : cases) {
    window->set_virtualcam_setup_ui(c.setup_required, c.show_action_button, c.show_install_steps);
    EXPECT_EQ(face(*window), c.face) << c.setup_required << c.show_action_button << c.show_install_steps;
  }
}

// --- Set-up button ----------------------------------------------------------------------

TEST_F(VirtualCamSetupTest, SetupButtonPaths) {
  struct Case {
    const char* name;
    std::string state;
    bool check_fails;
    bool archive_present;
    Face face;
    QString status;
    std::optional<windowtest::SeenBox> box;
    std::size_t launches;
  };
  auto box = [](QMessageBox::Icon icon, const char* text, const QString& informative) {
    windowtest::SeenBox seen;
    // Only the parts that differ between cases are filled in. Title and buttons are the same for
    // each box and are checked in the loop.
    seen.icon = icon;
    seen.text = QString::fromUtf8(text);
    seen.informative_text = informative;
    return seen;
  };
  const std::vector<Case> cases = {
      {"installed", "activated enabled", false, true, kFaceClear, "Press Start",
       box(QMessageBox::Information, "Virtual Camera Ready",
           "The virtual camera extension is installed and ready to use."),
       0},
      {"check fails", "", true, true, kFaceNeeded, "Virtual Camera Setup Error",
       box(QMessageBox::Warning, "Virtual Camera Setup Error",
           "Could not verify driver state:\ninstaller host status timed out"),
       0},
      {"no archive", "", false, false, kFaceNeeded, "Virtual Camera Setup Error",
       box(QMessageBox::Warning, "Installation Failed", "Could not launch virtual camera installer:\n" + kNoArchiveText),
       0},
      {"launched", "activated waiting for user approval", false, true, kFaceSteps, "Installing Virtual Camera",
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A system of its own gives each case counters that start at zero and no host staged by an
    // earlier case. It is declared before the window so that it is destroyed after it.
    ScriptedMacSystem system;
    system.state = c.state;
    system.list_fails = c.check_fails;
    system.host_status_hangs = c.check_fails;
    system.archive_present = c.archive_present;
    if (c.check_fails) system.stage_earlier_host();
    auto env = environment();
    env->make_driver_manager = system.factory();
    auto window = std::make_unique<MainAppWindow>(kClinician, env);
    window->show();
    QCoreApplication::processEvents();
    // Forces the prompt whatever the launch check found. Without it the "installed" and "check
    // fails" cases would start from the clear face, and the expected result would not show what
    // the click did.
    window->set_virtualcam_setup_ui(true, true);
    // Must exist before the click: nothing waits for the box afterwards, so it has to be seen and
    // answered by the time click() returns.
    windowtest::BoxAnswerer answerer;
    setup_button(*window)->click();
    EXPECT_EQ(face(*window), c.face);
    EXPECT_EQ(status(*window), c.status);
    ASSERT_EQ(answerer.seen().size(), c.box ? 1u : 0u);
    if (c.box) {
      const auto& seen = answerer.seen().front();
      EXPECT_EQ(seen.title, "Virtual Camera Setup");
      EXPECT_EQ(seen.icon, c.box->icon);
      EXPECT_EQ(seen.text, c.box->text);
      EXPECT_EQ(seen.informative_text, c.box->informative_text);
      EXPECT_EQ(seen.buttons, QStringList{"OK"});
    }
    ASSERT_EQ(system.launches().size(), c.launches);
    if (c.launches > 0) {
      EXPECT_EQ(system.launches()[0].args, (std::vector<std::string>{"--headless", "install"}));
    }
    // Only a launched installer arms the recheck.
    const int lists = system.extension_lists();
    QTest::keyClick(window.get(), Qt::Key_A);
    QCoreApplication::processEvents();
    // The launched case is left out because its key press does start the recheck, which reads the
    // list and raises the count.
    if (c.launches == 0) {
      EXPECT_EQ(system.extension_lists(), lists);
    }
    window->close();
  }
}

TEST_F(VirtualCamSetupTest, ReadyAfterASessionStartedLeavesTheStatusAlone) {
  auto window = launched_window();
  // Stands for a started session. The extension is still "activated enabled", so the click must
  // show its ready box, yet it may not write "Press Start" over "Live".
  window->start_button_event.set();
  window->update_label(QStringLiteral("Live"));
  windowtest::BoxAnswerer answerer;
  setup_button(*window)->click();
  EXPECT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(status(*window), "Live");
  window->start_button_event.clear();
}

TEST_F(VirtualCamSetupTest, DialogColoursFollowThePalette) {
  struct Case {
    const char* name;
    QColor window;
    QColor text;
    QColor informative;
  };
  // The last two rows pin the boundary on the HSL lightness of the window colour: 127 still gets
  // the light text for dark windows, 128 the dark text. The greys above them lie well to either
  // side, at 30 and 240.
  const std::vector<Case> cases = {
      {"dark", QColor(30, 30, 30), QColor("#F3F4F6"), QColor("#D1D5DB")},
      {"light", QColor(240, 240, 240), QColor("#111827"), QColor("#4B5563")},
      {"lightness 128 is light", QColor::fromHsl(0, 0, 128), QColor("#111827"), QColor("#4B5563")},
      {"lightness 127 is dark", QColor::fromHsl(0, 0, 127), QColor("#F3F4F6"), QColor("#D1D5DB")},
  };
  // The palette belongs to the whole application, so it is saved here and put back at the end for
  // the tests that follow.
  const QPalette original = QApplication::palette();
  // Made once, before any palette change, so each dialog has to pick its colours when it opens and
  // not when the window is built.
  auto window = launched_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPalette palette = original;
    palette.setColor(QPalette::Window, c.window);
    QApplication::setPalette(palette);
    windowtest::BoxAnswerer answerer;
    setup_button(*window)->click();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].text_colour, c.text);
    EXPECT_EQ(answerer.seen()[0].informative_text_colour, c.informative);
  }
  QApplication::setPalette(original);
}

// --- Recheck after the user's return ----------------------------------------------------------

TEST_F(VirtualCamSetupTest, FirstKeyPressRechecksOnceAndShowsTheApprovalDialog) {
  struct Case {
    const char* name;
    std::string state;
    bool list_fails;
    QString informative;
  };
  // Only a listed extension that waits for approval goes without the recovery hint. A missing
  // entry and an unreadable list get the same longer text.
  const std::vector<Case> cases = {
      {"waiting for approval", "activated waiting for user approval", false, "In Camera Extensions:\n" + kApprovalSteps},
      {"not listed", "", false, "In Camera Extensions:\n" + kApprovalSteps + kRecoveryHint},
      {"state unknown", "", true, "In Camera Extensions:\n" + kApprovalSteps + kRecoveryHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = launched_window();
    launch_installer(*window);
    // Changed after the launch, so the dialog's text can only come from the state read by the
    // recheck and not from the one seen at the click.
    mac.state = c.state;
    mac.list_fails = c.list_fails;
    windowtest::BoxAnswerer answerer([](const windowtest::SeenBox&) { return QStringLiteral("Dismiss"); });
    QTest::keyClick(window.get(), Qt::Key_Space);
    ASSERT_TRUE(answerer.wait_for(1));
    // The answerer may have recorded the box while it is still open. Waiting until no modal widget
    // is left makes sure that the dialog is over before the faces are compared and more keys are
    // sent.
    ASSERT_TRUE(windowtest::wait_until([&] { return QApplication::activeModalWidget() == nullptr; }));
    const auto& seen = answerer.seen().front();
    EXPECT_EQ(seen.title, "Virtual Camera Setup");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.text, "Virtual Camera Setup Incomplete");
    EXPECT_EQ(seen.informative_text, c.informative);
    // The countdown of the window's settings (1 s here) on the accept button, both locked.
    EXPECT_EQ(seen.buttons, (QStringList{"Open Camera Extensions (1)", "Dismiss"}));
    EXPECT_EQ(seen.buttons_enabled, (QList<bool>{false, false}));
    EXPECT_EQ(face(*window), kFaceSteps);
    EXPECT_EQ(status(*window), "Complete Virtual Camera Setup");
    EXPECT_TRUE(mac.opened().empty());

    // Disarmed: another press checks nothing.
    const int lists = mac.extension_lists();
    QTest::keyClick(window.get(), Qt::Key_Space);
    QTest::mouseClick(window.get(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(mac.extension_lists(), lists);
    EXPECT_EQ(answerer.seen().size(), 1u);
    // `mac` outlives this pass and launch_installer() sets only the state, so the failure flag
    // must not stay behind.
    mac.list_fails = false;
  }
}

TEST_F(VirtualCamSetupTest, ApprovedMeanwhileTheFirstMousePressClearsThePrompt) {
  auto window = launched_window();
  launch_installer(*window);
  mac.state = "activated enabled";
  windowtest::BoxAnswerer answerer;
  // Other events (a repaint, a mouse move) do not count.
  window->update();
  QTest::mouseMove(window.get(), QPoint(10, 10));
  QCoreApplication::processEvents();
  EXPECT_EQ(face(*window), kFaceSteps);
  // The press only queues the recheck; it runs in processEvents() below. As the extension is
  // enabled by then, the prompt goes away and no dialog may open.
  QTest::mousePress(window.get(), Qt::LeftButton);
  QTest::mouseRelease(window.get(), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(face(*window), kFaceClear);
  EXPECT_EQ(status(*window), "Press Start");
  EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(VirtualCamSetupTest, TwoQuickPressesGiveOneRecheck) {
  auto window = launched_window();
  launch_installer(*window);
  // Taken after the launch, so the readings of the launch check and of the button click are left
  // out. A single recheck adds 2 to this number; a second one would push it higher.
  const int lists = mac.extension_lists();
  windowtest::BoxAnswerer answerer([](const windowtest::SeenBox&) { return QStringLiteral("Dismiss"); });
  // Both presses are handled before the first queued recheck runs.
  QTest::mousePress(window.get(), Qt::LeftButton);
  QTest::mouseRelease(window.get(), Qt::LeftButton);
  QTest::mousePress(window.get(), Qt::LeftButton);
  QTest::mouseRelease(window.get(), Qt::LeftButton);
  ASSERT_TRUE(answerer.wait_for(1));
  ASSERT_TRUE(windowtest::wait_until([&] { return QApplication::activeModalWidget() == nullptr; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(answerer.seen().size(), 1u);
  // One state check for "installed" and one for the dialog's text.
  EXPECT_EQ(mac.extension_lists() - lists, 2);
}

TEST_F(VirtualCamSetupTest, ApprovalDialogAnswers) {
  struct Case {
    const char* name;
    QString answer;
    int open_exit_status;
    // Counts runs of the open program, not clicks. When it exits with 1, a second attempt is made
    // and recorded as well, hence 2 for one click; with exit status 0 the first attempt is enough.
    std::size_t opens;
    std::optional<QString> error_box;
  };
  const std::vector<Case> cases = {
      {"open", "Open Camera Extensions", 0, 1, std::nullopt},
      {"open fails", "Open Camera Extensions", 1, 2,
       "Could not open Camera Extensions:\nCould not open Login Items & Extensions settings."},
      {"dismiss", "Dismiss", 0, 0, std::nullopt},
      {"closed without a button", windowtest::CLOSE_WITHOUT_BUTTON, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMacSystem system;
    system.open_exit_status = c.open_exit_status;
    auto env = environment();
    env->make_driver_manager = system.factory();
    auto window = std::make_unique<MainAppWindow>(kClinician, env);
    window->show();
    QCoreApplication::processEvents();
    // Set after the launch check, which saw an enabled extension. The click below must find it
    // waiting, or no installer would be launched and no recheck armed.
    system.state = "activated waiting for user approval";
    window->set_virtualcam_setup_ui(true, true);
    setup_button(*window)->click();
    windowtest::BoxAnswerer answerer([&](const windowtest::SeenBox& seen) {
      // The approval dialog is told apart by its text, so the case's answer does not go to the
      // error box that follows it in the "open fails" case.
      return seen.text == "Virtual Camera Setup Incomplete" ? c.answer : QString();
    });
    QTest::keyClick(window.get(), Qt::Key_Space);
    // The error box opens only after the first dialog has been answered, so that case waits for
    // two boxes before looking for the end of the modal state.
    ASSERT_TRUE(answerer.wait_for(c.error_box ? 2 : 1));
    ASSERT_TRUE(windowtest::wait_until([&] { return QApplication::activeModalWidget() == nullptr; }));
    const auto opened = system.opened();
    ASSERT_EQ(opened.size(), c.opens);
    if (!opened.empty()) {
      EXPECT_EQ(opened[0], dm::EXTENSIONS_SETTINGS_URLS[0]);
    }
    ASSERT_EQ(answerer.seen().size(), c.error_box ? 2u : 1u);
    if (c.error_box) {
      EXPECT_EQ(answerer.seen()[1].text, "System Settings Error");
      EXPECT_EQ(answerer.seen()[1].informative_text, *c.error_box);
    }
    window->close();
  }
}

// --- Countdown lock ---------------------------------------------------------------------

// The buttons' texts and states, as they change while the locked dialog runs.
struct ButtonStates {
  // Runs parallel to `enabled`: entry i of both lists describes button i, and the printing below
  // relies on equal lengths.
  QStringList texts;
  QList<bool> enabled;
  bool operator==(const ButtonStates&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ButtonStates& states) {
  for (qsizetype i = 0; i < states.texts.size(); ++i) {
    out << "[" << states.texts[i].toStdString() << (states.enabled[i] ? " on" : " off") << "]";
  }
  return out;
}

TEST(VirtualCamLockDialog, CountdownKeepsEveryButtonLockedUntilItEnds) {
  // A plain TEST has no fixture to create the application, and the dialog below needs one.
  windowtest::ensure_application();
  struct Case {
    const char* name;
    std::vector<QMessageBox::ButtonRole> roles;
    int countdown;
    std::vector<ButtonStates> seen;
  };
  using R = QMessageBox::ButtonRole;
  // Each row lists the successive states. A countdown of 2 gives "B0 (2)", then "B0 (1)", then
  // "B0" with all buttons unlocked. The number goes on the first accept button, wherever it stands
  // in the row; without one the lock still holds but nothing shows the count.
  const std::vector<Case> cases = {
      {"accept then reject", {R::AcceptRole, R::RejectRole}, 2,
       {{{"B0 (2)", "B1"}, {false, false}}, {{"B0 (1)", "B1"}, {false, false}}, {{"B0", "B1"}, {true, true}}}},
      {"second accept button does not count", {R::RejectRole, R::AcceptRole, R::AcceptRole}, 1,
       {{{"B0", "B1 (1)", "B2"}, {false, false, false}}, {{"B0", "B1", "B2"}, {true, true, true}}}},
      {"no accept role", {R::RejectRole, R::DestructiveRole}, 1,
       {{{"B0", "B1"}, {false, false}}, {{"B0", "B1"}, {true, true}}}},
      {"count of zero unlocks at the first tick", {R::AcceptRole}, 0,
       {{{"B0 (0)"}, {false}}, {{"B0"}, {true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QMessageBox dialog;
    QList<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      buttons << dialog.addButton(QStringLiteral("B%1").arg(i), c.roles[i]);
    }
    std::vector<ButtonStates> seen;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      // The sampler is started before the dialog runs, and states from before it is shown are not
      // part of the sequence.
      if (!dialog.isVisible()) return;
      ButtonStates now;
      for (QAbstractButton* button : buttons) {
        now.texts << button->text();
        now.enabled << button->isEnabled();
      }
      // The sampler fires every 10 ms, about a hundred times per countdown second, so repeats are
      // dropped and only the changes remain.
      if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
      // Clicking as soon as everything is unlocked ends the dialog and lets the call below return.
      // The final state has been recorded by the line above.
      if (std::all_of(now.enabled.begin(), now.enabled.end(), [](bool on) { return on; })) buttons.front()->click();
    });
    sampler.start(10);
    // Measured against a baseline, so timers the message box may own itself do not matter. The
    // sampler has no parent and is not counted.
    const auto timers_before = dialog.findChildren<QTimer*>().size();
    MainAppWindow::_vcam_lock_dialog(&dialog, buttons, c.countdown);
    sampler.stop();
    EXPECT_EQ(seen, c.seen);
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(dialog.findChildren<QTimer*>().size(), timers_before) << "the countdown timer outlived the dialog";
  }
}

// --- Windows installer hand-off -----------------------------------------------------------

// A real ZIP archive holding the given files.
fs::path make_zip(const fs::path& folder, const std::vector<std::string>& files) {
  const fs::path tree = folder / "tree";
  for (const auto& file : files) write_file(tree / file, "content of " + file);
  const fs::path zip = folder / "Kestrovia-Virtual-Camera_1.0.0_12.zip";
  sp::PosixProgramRunner real;
  // The shell takes the arguments after the script as $0 and $1, so the paths need no escaping
  // inside it. Changing into the tree first makes the entry names relative, such as
  // "bin/filter.dll". zip adds to an archive that already exists, so callers remove an old one
  // first.
  auto done = real.run({"/bin/sh", {"-c", "cd \"$0\" && /usr/bin/zip -qr \"$1\" .", tree.string(), zip.string()}}, {});
  EXPECT_EQ(done.exit_status, 0) << done.standard_error;
  fs::remove_all(tree);
  return zip;
}

class WindowsInstallTest : public VirtualCamSetupTest {
 protected:
  void SetUp() override {
    // Must run first, because the base version switches the flags to macOS and would overwrite the
    // ones set here.
    VirtualCamSetupTest::SetUp();
    constants.IS_MACOS = false;
    constants.IS_WINDOWS = true;
    server_dll = archive_folder.path() / "filter.dll";
    write_file(server_dll);
  }

  // The installer program registers the filter when started.
  void installer_registers() {
    // The registry entry appears while the launch call is running, so it is there by the time the
    // manager starts to wait for the registration. InstallPaths erases the same key before each
    // case.
    shell.on_launch = [this](const standin::win32_shell::ShellExecuteCall&) {
      registry.set_default(L"CLSID\\{B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}\\InprocServer32", server_dll.wstring());
    };
  }

  // Clicks the set-up button and waits for the result to have been handled.
  void install(MainAppWindow& window) {
    setup_button(window)->click();
    // Checked before any event is processed, so the button must show the installing state at once,
    // even if the background work is already done: its result still has to pass through the event
    // loop.
    EXPECT_FALSE(setup_button(window)->isEnabled());
    EXPECT_EQ(setup_button(window)->text(), "Installing...");
    setup_button(window)->click();  // disabled: nothing happens
    // Handled once the button has left the installing state; only then is the console read.
    ASSERT_TRUE(windowtest::wait_until(
        [&] { return setup_button(window)->isEnabled() || setup_button(window)->isHidden(); }, 20s));
  }

  // Adds up both outcomes, since a handled result prints one line or the other. A failure followed
  // by a success therefore gives 2, and a result handled twice would show as one too many.
  int console_results() {
    const std::string out = console.str();
    int count = 0;
    for (const char* line : {"[Main] Virtual camera installed successfully",
                             "[Main] Virtual camera installation failed or was cancelled"}) {
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    }
    return count;
  }

  // Sends std::cout into `console` and keeps the old buffer. TearDown() puts it back before the
  // string stream is destroyed; in tests that never call this, `previous` stays null and nothing
  // is restored.
  void SetUpConsole() { previous = std::cout.rdbuf(console.rdbuf()); }
  void TearDown() override {
    if (previous) std::cout.rdbuf(previous);
  }

  TempFolder archive_folder;
  fs::path server_dll;
  std::ostringstream console;
  std::streambuf* previous = nullptr;
};

TEST_F(WindowsInstallTest, InstallPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> archive_files;  // none: no archive
    // Read like the result of the Win32 ShellExecute, where a value above 32 means that the
    // program was started: 42 is a launch, 5 a refusal.
    std::intptr_t launch_result;
    bool registers;
    bool installed;
    // Only a missing archive or a missing installer program is expected to open a box. A refused
    // elevation and a registration that never appears just bring the button back.
    std::optional<QString> box_text;
  };
  const QString prefix = QStringLiteral("Could not start the virtual camera installer:\n");
  const std::vector<Case> cases = {
      {"no archive", {}, 42, false, false, prefix + kNoArchiveText},
      {"elevation refused", {"Kestrovia Virtual Camera.exe"}, 5, false, false, std::nullopt},
      {"registered", {"Kestrovia Virtual Camera.exe", "bin/filter.dll"}, 42, true, true, std::nullopt},
      {"never registered", {"Kestrovia Virtual Camera.exe"}, 42, false, false, std::nullopt},
      {"no installer in the archive", {"readme.txt"}, 42, false, false,
       prefix + "Installer executable not found: " +
           QString::fromStdString((install_dir.path() / "Kestrovia/VirtualCamera/Kestrovia Virtual Camera.exe").string())},
  };
  SetUpConsole();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the registration, the archive and the unpacked files
    // of the previous case are removed. Otherwise "never registered" would find the entry left by
    // "registered".
    registry.erase(L"CLSID\\{B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}\\InprocServer32");
    fs::remove_all(archive_folder.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip");
    fs::remove_all(install_dir.path() / "Kestrovia");
    windows_archive = c.archive_files.empty() ? fs::path() : make_zip(archive_folder.path(), c.archive_files);
    shell.launch_result = c.launch_result;
    shell.on_launch = nullptr;
    if (c.registers) installer_registers();
    console.str("");
    auto window = std::make_unique<MainAppWindow>(kClinician, environment());
    window->show();
    windowtest::BoxAnswerer answerer;
    install(*window);
    EXPECT_EQ(!child<QLabel>(window.get(), "installVCamLabel")->isHidden(), !c.installed);
    EXPECT_EQ(!setup_button(*window)->isHidden(), !c.installed);
    if (!c.installed) {
      EXPECT_TRUE(setup_button(*window)->isEnabled());
      EXPECT_EQ(setup_button(*window)->text(), "Set Up Virtual Camera");
    }
    // The button may leave the installing state before the box has been seen, so install()
    // returning is not enough for the cases that expect one.
    ASSERT_TRUE(!c.box_text || answerer.wait_for(1));
    QCoreApplication::processEvents();
    ASSERT_EQ(answerer.seen().size(), c.box_text ? 1u : 0u);
    if (c.box_text) {
      EXPECT_EQ(answerer.seen()[0].title, "Virtual Camera Setup Failed");
      EXPECT_EQ(answerer.seen()[0].text, *c.box_text);
      EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Warning);
      const std::string out = console.str();
      // The console gets the bare error without the sentence the box puts in front, so that prefix
      // is cut off the expected text. The error must also be printed ahead of the line with the
      // outcome.
      const auto error_line = out.find("[Main] VCam install error: " + c.box_text->mid(prefix.size()).toStdString());
      EXPECT_NE(error_line, std::string::npos) << out;
      EXPECT_LT(error_line, out.find("[Main] Virtual camera installation failed or was cancelled")) << out;
    }
    if (c.installed) {
      // The file was packed as "bin/filter.dll", so finding it here shows that the archive was
      // unpacked with its folders into the install directory.
      EXPECT_TRUE(fs::is_regular_file(install_dir.path() / "Kestrovia/VirtualCamera/bin/filter.dll"));
      ASSERT_EQ(shell.launches.size(), 1u);
      EXPECT_EQ(shell.launches[0].verb, L"runas");
      EXPECT_EQ(shell.launches[0].parameters, L"install");
      EXPECT_EQ(shell.launches[0].show_command, standin::win32_shell::SW_HIDE);
    }
    // The shell keeps its record across cases. Without this, the launch from "elevation refused"
    // would still be counted when "registered" expects exactly one.
    shell.launches.clear();
  }
}

TEST_F(WindowsInstallTest, SecondAttemptAfterAFailureHandlesOneResult) {
  SetUpConsole();
  windows_archive = make_zip(archive_folder.path(), {"Kestrovia Virtual Camera.exe"});
  shell.launch_result = 5;
  auto window = std::make_unique<MainAppWindow>(kClinician, environment());
  window->show();
  install(*window);
  EXPECT_TRUE(setup_button(*window)->isEnabled());

  // The same window is used again, with the shell now accepting the launch and the filter getting
  // registered, so whatever the first attempt connected is still in place.
  shell.launch_result = 42;
  installer_registers();
  install(*window);
  QTest::qWait(50);  // a second delivery of the same result would arrive by now
  const std::string out = console.str();
  // One line for the failure and one for the success. If the first attempt's handler also reacted
  // to the second result, there would be 3.
  EXPECT_EQ(console_results(), 2) << out;
  EXPECT_NE(out.find("[Main] Virtual camera installed successfully"), std::string::npos);
  EXPECT_TRUE(setup_button(*window)->isHidden());
  EXPECT_TRUE(child<QLabel>(window.get(), "installVCamLabel")->isHidden());
}

TEST_F(WindowsInstallTest, ResultOfAnInstallOutlivingTheWindowIsDropped) {
  SetUpConsole();
  windows_archive = make_zip(archive_folder.path(), {"Kestrovia Virtual Camera.exe"});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> launched;
  // Holds the background install inside the launch call: `launched` tells the test that it got
  // there, and `released` keeps it there until the window is gone. set_value() may be called once
  // only, so this handler suits a single launch.
  shell.on_launch = [&, released](const standin::win32_shell::ShellExecuteCall&) {
    launched.set_value();
    released.wait();
  };
  auto window = std::make_unique<MainAppWindow>(kClinician, environment());
  window->show();
  setup_button(*window)->click();
  launched.get_future().wait();
  // The window goes while the install is still blocked. Its destructor must not wait for the
  // install, because the release comes only on the next line.
  window.reset();
  release.set_value();
  // The worker uses this test's promises and the fixture's shell, so it has to finish before they
  // go out of scope. The events are processed afterwards, so that a result still on its way would
  // be delivered and counted.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  EXPECT_EQ(console_results(), 0) << console.str();
}

TEST_F(WindowsInstallTest, MacOSEntryPointsChangeNothing) {
  auto window = std::make_unique<MainAppWindow>(kClinician, environment());
  window->show();
  QCoreApplication::processEvents();
  const Face before = face(*window);
  windowtest::BoxAnswerer answerer;
  // Called directly, since with the Windows flags set neither the event loop nor a key press may
  // lead to them. The list count of 0 covers the whole test, the window's own launch included.
  window->check_virtualcam_setup_on_launch();
  window->handle_virtualcam_setup_button();
  QTest::keyClick(window.get(), Qt::Key_Space);
  QCoreApplication::processEvents();
  EXPECT_EQ(face(*window), before);
  EXPECT_EQ(mac.extension_lists(), 0);
  EXPECT_TRUE(answerer.seen().empty());
}

}  // namespace
}  // namespace mainwindowtest
