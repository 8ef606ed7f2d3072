/*
 * Runs the main window of a signed-in user: it offers the cameras, starts and stops one analysis
 * session on a thread of its own, and shows the frames, status texts and alerts of that session.
 * The session thread does not touch widgets; its callbacks hand frames over or emit signals, and
 * queued connections bring them to the GUI thread. Interprocess events carry the stop and overlay
 * requests the other way, and a mutex covers the chosen camera. A session thread has to be joined
 * before the next start and before the window's members go. The rest leads the user through the
 * virtual-camera set-up, which blocks START on macOS until the extension is installed.
 */
#include "main/main_app_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui/form_support.h"
#include "gui/new_main_window.h"
#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "kestrovia/util/camera_setup/camera_listing.h"
#include "kestrovia/util/camera_setup/camera_profile.h"
#include "kestrovia/util/resource_paths/resource_paths.h"
#include "main/background_call.h"
#include "main/client_manager_window.h"
#include "main/guarded.h"
#include "main/login_window.h"
#include "main/status_line.h"

namespace kestrovia::app {
namespace {

// Session threads of every main window that have not left the runner's run() yet.
std::atomic<int> live_sessions{0};

constexpr const char* START_LINE = "main.MainWindow.start_program() - ";
const QString READY_TEXT = QStringLiteral("Press Start");
// Also serves as a marker: start_program() shows it on a refused start, and on_no_session_left()
// looks for exactly this text before it puts the ready text back, so both must use this constant.
const QString STILL_ENDING_TEXT = QStringLiteral("Previous session still ending — please wait");

const QString BACKLOG_NOTICE_TEXT = QStringLiteral(
    "Kestrovia is analysing faster than this computer can keep up with, so the colour bar is running behind the "
    "live video.\n\nThe session will continue and no data is lost, but the readings you see may lag the client by "
    "several seconds. Closing other applications will help.");
const QString CRITICAL_TEXT = QStringLiteral(
    "Kestrovia detected a sustained video delay caused by insufficient processing power and has closed the "
    "session.\n\nPlease close other resource-intensive applications and try again.");

// The backlog box; the sentence on saved readings only when the session writes its readings.
QString backlog_critical_text(bool session_logging) {
  QString text = QStringLiteral(
      "Kestrovia fell too far behind this computer to continue safely, so the session has "
      "been ended.\n\n");
  if (session_logging) text += QStringLiteral("The readings analysed so far have been saved. ");
  text += QStringLiteral(
      "Because the analysis was running behind the camera, the last part of the session was not processed and is "
      "not included in the results.\n\nTo record a full-length session, please close other applications first.");
  return text;
}

// Turns a camera key into combo-box data that change_camera_source() can turn back: a position
// becomes a qlonglong, an identifier a QString. A key holding neither gives an invalid QVariant,
// which that method ignores.
QVariant item_data(const CameraSource& key) {
  if (const auto* position = std::get_if<long long>(&key))
    return QVariant::fromValue(static_cast<qlonglong>(*position));
  if (const auto* identifier = std::get_if<std::string>(&key)) return QString::fromStdString(*identifier);
  return {};
}

// Used for the visible list entry: position 0 with the name "Webcam" appears as "0: Webcam".
std::string key_text(const CameraSource& key) {
  if (const auto* position = std::get_if<long long>(&key)) return std::to_string(*position);
  if (const auto* identifier = std::get_if<std::string>(&key)) return *identifier;
  return {};
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

// The user's steps in the Camera Extensions settings.
const QString _VCAM_APPROVAL_STEPS =
    QStringLiteral("1. Enable ") + QString::fromUtf8(virtualcam_driver_manager::INSTALLER_DISPLAY_NAME.data(),
                                                     virtualcam_driver_manager::INSTALLER_DISPLAY_NAME.size()) +
    QStringLiteral("\n2. Enter your password\n3. Return to Kestrovia and click Set Up Virtual Camera");
const QString VCAM_WARNING_TEXT = QStringLiteral(
    "WARNING!\nNo virtual camera installation detected.\nTo use Kestrovia with Zoom\nor other telehealth "
    "platforms\nyou must first install the\nvirtual camera extension!");
const QString VCAM_INSTALL_STEPS_TEXT =
    QStringLiteral("Virtual camera installer started.\n\nNext steps:\n") + _VCAM_APPROVAL_STEPS;
const QString VCAM_RECOVERY_HINT = QStringLiteral(
    "\n\nIf no approval prompt appears, uninstall the extension, restart Kestrovia, and click Set Up Virtual Camera "
    "again.");
const QString VCAM_DIALOG_TITLE = QStringLiteral("Virtual Camera Setup");
const QString VCAM_SETUP_BUTTON_TEXT = QStringLiteral("Set Up Virtual Camera");

// An exception_ptr cannot be inspected directly, so it is rethrown here to reach its text. An
// exception not derived from std::exception has no what() and becomes "unknown error".
QString error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return QString::fromStdString(error.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// Members initialise in the order the class declares them, and constants_ is read through
// environment_, so environment_ has to be declared first. The environment must carry non-null
// constants.
MainAppWindow::MainAppWindow(UserCredentials user_credentials, Environment environment, QWidget* parent)
    : QMainWindow(parent),
      user_credentials_(std::move(user_credentials)),
      environment_(std::move(environment)),
      constants_(*environment_->constants) {
  // Checked before any widget exists. Later methods such as fill_camera_list() and
  // change_camera_source() ask only for Windows and treat everything else as macOS, which holds
  // because of this check.
  if (!constants_.IS_WINDOWS && !constants_.IS_MACOS) {
    throw std::runtime_error(
        "main.MainAppWindow.change_camera_source() -Unsupported platform: cannot define change_camera_source()");
  }
  ui = std::make_unique<Ui_MainWindow>();
  ui->setupUi(this, user_credentials_);
  // Has to exist before the first update_label() below, which writes through it.
  status_line_ = std::make_unique<StatusLine>(*ui, *this);

  setWindowTitle(QStringLiteral("Kestrovia"));
  setWindowIcon(QIcon(gui::bundled_path("applogo.ico")));

  connect(ui->logoutPushButton, &QPushButton::clicked, this,
          guard("MainAppWindow.logout", [this](auto&&...) { logout(); }));
  connect_web_button(ui->quickStartGuidePushButton, "/user-guide/", "Open our online user guide");
  connect_web_button(ui->manageSubscriptionPushButton, "/my-account/", "Manage your Kestrovia subscription online");
  connect_web_button(ui->helpPushButton, "/faq/", "Open online help");

  update_label(READY_TEXT);
  show_placeholder("gui/ph_white.png");

  connect(ui->startPushButton, &QPushButton::clicked, this,
          guard("MainAppWindow.start_program", [this](auto&&...) { start_program(); }));
  connect(ui->overlayTogglePushButton, &QPushButton::clicked, this,
          guard("MainAppWindow.toggle_overlay", [this](auto&&...) { toggle_overlay(); }));
  connect(ui->stopPushButton, &QPushButton::clicked, this,
          guard("MainAppWindow.stop_program", [this](auto&&...) { stop_program(); }));
  // This button may be null after setupUi(), so it is tested before it is connected.
  if (ui->manageClientsPushButton) {
    connect(ui->manageClientsPushButton, &QPushButton::clicked, this,
            guard("MainAppWindow.open_client_manager", [this](auto&&...) { open_client_manager(); }));
  }

  // The same button serves both platforms: here it gets the macOS handler, while
  // set_up_virtualcam_controls() connects installVCam() on Windows.
  if (constants_.IS_MACOS) {
    connect(ui->installVCamPushButton, &QPushButton::clicked, this,
            guard("MainAppWindow.handle_virtualcam_setup_button", [this](auto&&...) { handle_virtualcam_setup_button(); }));
  }

  fill_camera_list();

  ui->installOBSLabel->hide();
  ui->installOBSPushButton->hide();
  _virtualcam_pending_recheck_on_interaction = false;
  if (constants_.IS_MACOS) {
    // Installed on the application object, the filter sees the events of all its widgets, dialogs
    // included. closeEvent() takes it off again.
    QApplication::instance()->installEventFilter(this);
    // A zero delay runs the check once the event loop has control, after this constructor. By then
    // set_up_virtualcam_controls() below has hidden the controls, and the check shows them again
    // if the extension is missing.
    QTimer::singleShot(0, this, guard("MainAppWindow.check_virtualcam_setup_on_launch",
                                      [this] { check_virtualcam_setup_on_launch(); }));
  }
  set_up_virtualcam_controls();

  // Tied to the application, not to this window: the check also runs after the window closed.
  QTimer::singleShot(constants_.UPDATE_CHECK_DELAY_MS, QApplication::instance(),
                     guard("MainAppWindow._deferred_update_check", [updater = environment_->updater] {
                       if (updater) updater->checkForUpdatesInBackground();
                     }));

  // start_button_event stays set from an accepted START until stop_program(). The stop and overlay
  // events must be created before the runner below is built, because it receives them.
  start_button_event = interprocess::Event::create();
  stop_button_event = interprocess::Event::create();
  pause_button_event = interprocess::Event::create();
  overlay_toggle_button_event = interprocess::Event::create();

  // The session's signals are emitted on its own thread, while widgets may be used only on the GUI
  // thread. The queued connections make each handler run there, from this window's event loop.
  connect(this, &MainAppWindow::frame_ready, this,
          guard("MainAppWindow.update_frame", [this](const cv::Mat& frame) { show_delivered_frame(frame); }),
          Qt::QueuedConnection);
  connect(this, &MainAppWindow::label_ready, this,
          guard("MainAppWindow.update_label", [this](const QString& text) { update_label(text); }),
          Qt::QueuedConnection);
  connect(this, &MainAppWindow::performance_alert, this,
          guard("MainAppWindow._on_performance_alert", [this](const QString& level) { _on_performance_alert(level); }),
          Qt::QueuedConnection);
  connect(this, &MainAppWindow::capture_alert, this,
          guard("MainAppWindow._on_capture_alert", [this](const QString& condition) { _on_capture_alert(condition); }),
          Qt::QueuedConnection);
  connect(this, &MainAppWindow::session_ended, this,
          guard("MainAppWindow.session_ended", [this] { on_session_ended(); }), Qt::QueuedConnection);

  // The parts factory is optional. Without it the runner gets default parts, and in both cases
  // missing constants are filled in with this window's own.
  SessionParts parts = environment_->make_session_parts ? environment_->make_session_parts() : SessionParts{};
  if (!parts.constants) parts.constants = &constants_;
  // These callbacks capture this window and can run on the session thread, so the window must
  // outlive that thread; the destructor sees to it by joining first.
  kestrovia_ = std::make_unique<Kestrovia>(
      stop_button_event, overlay_toggle_button_event, [this](const cv::Mat& frame) { safe_update_frame(frame); },
      [this](const std::string& text) { safe_update_label(text); }, [this] { return get_camera_source(); },
      user_credentials_, [this](const std::string& level) { safe_performance_alert(level); },
      // The runner's capture alert carries no condition text.
      [this] { safe_capture_alert(std::string()); }, std::move(parts));
}

// The destructor body runs before the members are destroyed, so the thread ends while the runner,
// events and frame queue still exist. Destroying a std::thread that is still joinable would also
// terminate the process.
MainAppWindow::~MainAppWindow() { end_session_and_wait(); }

// Closing only requests the end of the session and does not wait for it. The thread is joined
// later, in on_session_ended() or end_session_and_wait(). It is tested besides the start event
// because a stopped session may still be winding up.
void MainAppWindow::closeEvent(QCloseEvent* event) {
  guarded("MainAppWindow.closeEvent", [this] {
    QApplication::instance()->removeEventFilter(this);
    if (start_button_event.is_set() || _cam_thread.joinable()) stop_program();
  });
  QMainWindow::closeEvent(event);
}

// Blocks the caller until the runner has returned. A repeated call is harmless, since a joined
// thread is no longer joinable. It must not be called on the session thread, which cannot join
// itself.
void MainAppWindow::end_session_and_wait() {
  if (_cam_thread.joinable()) {
    stop_button_event.set();
    _cam_thread.join();
  }
  session_registration_.reset();
}

// Covers the sessions of all main windows in the process. The count drops shortly before a thread
// function returns, so false does not mean that this window's thread has been joined;
// start_program() therefore tests both.
bool MainAppWindow::any_session_running() { return live_sessions.load() > 0; }

// --- Session thread callbacks -------------------------------------------------------------

void MainAppWindow::safe_update_frame(const cv::Mat& frame) { pending_frames_.hand_over(frame); }

// Called from the session thread: emitting is allowed there, and the queued connection made in the
// constructor delivers the text to the GUI thread.
void MainAppWindow::safe_update_label(const std::string& text) { emit label_ready(QString::fromStdString(text)); }

void MainAppWindow::safe_performance_alert(const std::string& level) {
  emit performance_alert(QString::fromStdString(level));
}

void MainAppWindow::safe_capture_alert(const std::string& condition) {
  emit capture_alert(QString::fromStdString(condition));
}

// --- Camera choice -----------------------------------------------------------------------

void MainAppWindow::fill_camera_list() {
  // The keys differ by platform: a numeric position on Windows, the device's unique identifier on
  // macOS.
  if (constants_.IS_WINDOWS) {
    for (const auto& [position, name] : get_available_cameras(10, constants_)) {
      available_cameras_dict_[CameraSource(static_cast<long long>(position))] = name;
    }
  } else {
    platform::macos::MacCamera camera;
    const auto devices = filter_blocked_device_dicts(camera.list_device_dicts(), constants_);
    ui->cameraComboBox->clear();
    for (const auto& device : devices) available_cameras_dict_[CameraSource(device.uniqueID)] = device.name;
  }
  // Rows follow the iteration order of the dictionary, so row 0 is the camera that begin() yields
  // below.
  for (const auto& [key, name] : available_cameras_dict_) {
    ui->cameraComboBox->addItem(QString::fromStdString(key_text(key) + ": " + name), item_data(key));
  }
  // The first camera is preselected by storing its key directly, since the change handler is not
  // connected yet. With no camera found, the selected source keeps its initial value.
  if (!available_cameras_dict_.empty()) {
    {
      std::lock_guard lock(camera_mutex_);
      selected_camera_source_ = available_cameras_dict_.begin()->first;
    }
    ui->cameraComboBox->setCurrentIndex(0);
  }
  // Connected only now, so that filling the list and setting the index do not call
  // change_camera_source().
  connect(ui->cameraComboBox, &QComboBox::currentIndexChanged, this,
          guard("MainAppWindow.change_camera_source", [this](int index) { change_camera_source(index); }));
}

// Stores the key of the chosen row for get_camera_source(). An index without a row, such as -1,
// yields an invalid QVariant and changes nothing.
void MainAppWindow::change_camera_source(int index) {
  const QVariant data = ui->cameraComboBox->itemData(index);
  const std::string prefix = "main.MainAppWindow.change_camera_source() - ";
  CameraSource key;
  std::string name;
  std::string shown;
  if (constants_.IS_WINDOWS) {
    if (!data.isValid()) return;
    key = static_cast<long long>(data.toLongLong());
    auto found = available_cameras_dict_.find(key);
    if (found == available_cameras_dict_.end()) return;
    name = found->second;
    shown = name;
  } else {
    const std::string identifier = data.isValid() ? data.toString().toStdString() : std::string();
    if (identifier.empty()) return;
    key = identifier;
    // Unlike a Windows position, an identifier missing from the dictionary is still accepted,
    // under the generic name "Camera".
    auto found = available_cameras_dict_.find(key);
    name = found == available_cameras_dict_.end() ? std::string("Camera") : found->second;
    shown = name + " (" + identifier + ")";
  }
  // The block list is matched against the name, not the key. A blocked camera leaves the
  // previously selected source in place.
  if (is_blocked_input_camera(name, constants_)) {
    print_line(prefix + "Blocked camera ignored: " + shown);
    return;
  }
  print_line(prefix + "Using camera: " + shown);
  // The lock is taken only for the assignment, so console output never holds up a session thread
  // that asks for the source.
  std::lock_guard lock(camera_mutex_);
  selected_camera_source_ = std::move(key);
}

// Returns a copy made under the lock, because the runner can ask from the session thread while the
// user changes the selection.
CameraSource MainAppWindow::get_camera_source() const {
  std::lock_guard lock(camera_mutex_);
  return selected_camera_source_;
}

// --- Frame and status display ------------------------------------------------------------

void MainAppWindow::update_frame(const cv::Mat& bgr_frame) {
  const int channels = bgr_frame.channels();
  // Accepts only two-dimensional 8-bit pictures with 3 or 4 channels. Anything else leaves the
  // current picture on the label; show_placeholder() relies on this when its file cannot be read.
  if (bgr_frame.empty() || bgr_frame.dims != 2 || bgr_frame.depth() != CV_8U || (channels != 3 && channels != 4)) {
    print_line("MainAppWindow.update_frame() - Warning: Received an invalid frame!");
    return;
  }
  // Converted straight into the image's own pixels: nothing refers to the session's frame.
  // 0xffRRGGBB words, byte order blue, green, red, 255 here: the pixmap's own format, so the
  // pixmap takes the pixels without a second conversion.
  QImage image(bgr_frame.cols, bgr_frame.rows, QImage::Format_RGB32);
  // This matrix owns no memory: it is a view of the image's pixels. cvtColor keeps a destination
  // whose size and type already match, so it writes straight into the image. A picture 640 pixels
  // wide has 2560 bytes per line here.
  cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.bits(), static_cast<std::size_t>(image.bytesPerLine()));
  if (channels == 4) {
    cv::Mat bgr;
    // Going through three channels drops the incoming alpha, and the second conversion fills the
    // fourth byte with 255. A plain copy would keep whatever alpha the frame carried.
    cv::cvtColor(bgr_frame, bgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  } else {
    cv::cvtColor(bgr_frame, bgra, cv::COLOR_BGR2BGRA);
  }
  // After the move the view above must not be used any more, because the image it points into has
  // been given away.
  ui->videoFrameLabel->setPixmap(QPixmap::fromImage(std::move(image)));
}

// pending_frames_ is told after the display step, and also when update_frame() rejected the frame
// and returned early.
void MainAppWindow::show_delivered_frame(const cv::Mat& frame) {
  update_frame(frame);
  pending_frames_.shown();
}

void MainAppWindow::update_label(const QString& labelText) { status_line_->show(labelText); }

void MainAppWindow::show_placeholder(const char* resource) {
  const std::string path = util::get_bundled_path(resource);
  cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
  if (picture.empty()) {
    std::cerr << "[Kestrovia] MainAppWindow: placeholder picture not readable: " << path << std::endl;
  } else {
    const QSize size = ui->videoFrameLabel->size();
    // The picture is stretched to the label's current size without keeping its proportions: an
    // 800x600 picture on a 400x400 label becomes 400x400.
    cv::resize(picture, picture, cv::Size(size.width(), size.height()));
  }
  // Also called with an empty picture: update_frame() then prints its warning and leaves the label
  // as it was.
  update_frame(picture);
}

// --- Session control ---------------------------------------------------------------------

void MainAppWindow::start_program() {
  print_line(std::string(START_LINE) + "Invoked");
  // The event stays set while a session is wanted, so a second click on START does nothing and
  // leaves the status text alone.
  if (start_button_event.is_set()) {
    print_line(std::string(START_LINE) + "Called but start_button_event already set, ignoring");
    return;
  }
  // One session at a time in the process (the camera and the frame server's port are
  // shared), and this window's previous session thread must have been wound up.
  if (_cam_thread.joinable() || any_session_running()) {
    // A refusal changes no event. Its text stays until on_no_session_left() finds that the last
    // session of the process has gone.
    print_line(std::string(START_LINE) + "Refused: a previous session is still ending");
    update_label(STILL_ENDING_TEXT);
    return;
  }
  // Must come before the events change, so that a start blocked by the missing extension leaves
  // the window in its stopped state.
  if (virtualcam_setup_blocks_start()) return;

  print_line(std::string(START_LINE) + "Clearing stop/pause events and setting start event");
  // stop_program() leaves the stop event set. It has to be cleared before the thread starts, or
  // the new session would begin with a stop request already pending.
  stop_button_event.clear();
  pause_button_event.clear();
  start_button_event.set();
  // Lets the backlog notice appear once more, since it is limited to one per session.
  _perf_backlog_shown = false;
  show_placeholder("gui/ph_start.png");
  update_label(QStringLiteral("Configuring Camera"));
  print_line(std::string(START_LINE) + " Starting Kestrovia thread");

  // Counted before the thread exists, because a short session could otherwise subtract itself
  // first. If std::thread cannot be created, the catch block takes the count back, so
  // any_session_running() does not stay true.
  ++live_sessions;
  try {
    _cam_thread = std::thread([this] {
      // An exception that left a thread function would terminate the process, so the run is
      // wrapped.
      guarded("MainAppWindow session thread", [this] { kestrovia_->run(); });
      // Every frame of the session goes ahead of the end, so none covers the stopped state.
      pending_frames_.send_parked();
      // Only the session that brings the count to zero makes the announcement. With two sessions
      // winding down, the first takes it from 2 to 1 and stays silent, the second from 1 to 0 and
      // informs the windows.
      if (--live_sessions == 0) announce_no_session_left();
      emit session_ended();
    });
  } catch (...) {
    --live_sessions;
    throw;
  }
  // The application does not end while the thread runs.
  session_registration_ = register_session_thread([this] { end_session_and_wait(); });
}

// Called on the session thread. The work is queued to the application object because widgets must
// be listed on the GUI thread, and the queued function does not capture this window, which may be
// gone when it runs.
void MainAppWindow::announce_no_session_left() {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  QMetaObject::invokeMethod(
      application, guard("MainAppWindow no session left", [] {
        // Every main window is asked, because the one that was refused a start is often not the
        // one whose session has just ended.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* window = qobject_cast<MainAppWindow*>(widget)) window->on_no_session_left();
        }
      }),
      Qt::QueuedConnection);
}

void MainAppWindow::on_no_session_left() {
  // A window whose own session is still being wound up shows its end in on_session_ended.
  if (_cam_thread.joinable() || any_session_running()) return;
  // Replaces only the refusal text, so any other status stays. The test reads the label's tool tip
  // and therefore depends on the status line putting the full text there.
  if (ui->statusLabel->toolTip() == STILL_ENDING_TEXT) update_label(READY_TEXT);
}

// Runs on the GUI thread after the thread function's last signal, so the join waits only briefly.
// Joining is also what allows the next START.
void MainAppWindow::on_session_ended() {
  // A session that ended by itself (an error, the watchdog) leaves the window stopped, and a
  // late frame or text of a session ended by END does not stay over the stopped state.
  if (_cam_thread.joinable()) _cam_thread.join();
  session_registration_.reset();
  // For a session the user stopped this is the second call; it sets the same state again and
  // covers a late frame. It has to precede the worker's status below, because it writes its own
  // text.
  stop_program();
  // A worker that stopped stays named in the status.
  if (const auto& why = kestrovia_->worker_end_status()) update_label(QString::fromStdString(*why));
}

// Only requests the end and returns at once. Until the thread is joined, start_program() answers a
// new START with the "still ending" text, although the start event is already clear.
void MainAppWindow::stop_program() {
  pause_button_event.clear();
  stop_button_event.set();
  start_button_event.clear();
  update_label(QStringLiteral("Session Stopped"));
  show_placeholder("gui/ph_white.png");
}

void MainAppWindow::toggle_overlay() {
  // A set event means that the colors are hidden. The button names the next action, so setting the
  // event changes its text to "SHOW COLORS".
  if (overlay_toggle_button_event.is_set()) {
    overlay_toggle_button_event.clear();
    ui->overlayTogglePushButton->setText(QStringLiteral("HIDE COLORS"));
  } else {
    overlay_toggle_button_event.set();
    ui->overlayTogglePushButton->setText(QStringLiteral("SHOW COLORS"));
  }
}

void MainAppWindow::pause_program() {
  if (pause_button_event.is_set()) {
    pause_button_event.clear();
    update_label(QStringLiteral("Session Running"));
  } else {
    pause_button_event.set();
    update_label(QStringLiteral("Session Paused"));
  }
}

void MainAppWindow::logout() {
  // Built first: if the constructor throws, the session and this window stay as they were.
  auto login_window = std::make_unique<LoginWindow>(environment_);
  // The session of this window ends with the sign-out.
  if (start_button_event.is_set() || _cam_thread.joinable()) stop_program();
  // This window owns the sign-in window, so it has to stay in memory after it is closed; deleting
  // it would take the sign-in window with it.
  login_window_ = std::move(login_window);
  // Shown before this window closes, because Qt by default quits the application when its last
  // visible window closes.
  login_window_->show();
  close();
}

void MainAppWindow::open_client_manager() {
  auto window = std::make_unique<ClientManagerWindow>(user_credentials_, environment_);
  // Replaces the previous client manager, so this window keeps at most one. The new one is built
  // first, and a failure there leaves the old one in place.
  client_manager_window_ = std::move(window);
  client_manager_window_->show();
}

void MainAppWindow::connect_web_button(QPushButton* button, const char* path, const char* tooltip) {
  // The address is worked out once, when the button is connected, and the click handler keeps its
  // own copy.
  const QUrl page(gui::website_page_url(path));
  connect(button, &QPushButton::clicked, this,
          guard("MainAppWindow web page", [page](auto&&...) { QDesktopServices::openUrl(page); }));
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(QString::fromUtf8(tooltip));
}

// --- Performance alerts ------------------------------------------------------------------

void MainAppWindow::_on_performance_alert(const QString& level) {
  // Three levels are known: one gives a notice and lets the session go on, two end it. An unknown
  // level does nothing.
  if (level == QStringLiteral("analysis_backlog")) {
    // The notice appears at most once per session, and not while either alert box is open.
    if (_perf_backlog_shown || _perf_backlog_box || _perf_critical_box) return;
    _perf_backlog_shown = true;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Readings Delayed"), BACKLOG_NOTICE_TEXT,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    _perf_backlog_box = box;
    // The box deletes itself when closed, so the pointer has to be cleared here; a stale one would
    // be used by the next alert.
    connect(box, &QMessageBox::finished, this, [this] { _perf_backlog_box = nullptr; });
    // Returns at once instead of waiting for the user, so this handler finishes and the session
    // continues behind the box.
    box->open();
    return;
  }
  if (level == QStringLiteral("backlog_critical")) {
    open_session_ended_box(QMessageBox::Warning, QStringLiteral("Session Ended — Readings Too Far Behind"),
                           backlog_critical_text(constants_.ENABLE_SESSION_LOGGING));
  } else if (level == QStringLiteral("critical")) {
    open_session_ended_box(QMessageBox::Critical, QStringLiteral("Session Closed — Performance Issue"), CRITICAL_TEXT);
  }
}

void MainAppWindow::open_session_ended_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  // The first box that ends a session wins: a second critical alert while it is open returns here.
  if (_perf_critical_box) return;
  // A notice that the session continues would contradict the new box, so it is closed. Its
  // finished handler clears the pointer.
  if (_perf_backlog_box) _perf_backlog_box->accept();
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  _perf_critical_box = box;
  connect(box, &QMessageBox::finished, this, [this] { _perf_critical_box = nullptr; });
  box->open();
  guarded("MainAppWindow bring alert to front", [this, box] {
    if (constants_.IS_MACOS && environment_->activate_application) environment_->activate_application();
    box->raise();
    box->activateWindow();
  });
  // Comes after the box is open, so the reason is on screen when the window changes to its stopped
  // state.
  stop_program();
}

void MainAppWindow::_on_capture_alert(const QString&) {}

// --- Virtual-camera set-up ---------------------------------------------------------------

void MainAppWindow::set_up_virtualcam_controls() {
  if (constants_.IS_WINDOWS) {
    // Without a manager factory the camera counts as not registered, and the install controls are
    // shown.
    const bool registered = environment_->make_vcam_manager && environment_->make_vcam_manager()->is_vcam_registered();
    ui->installVCamLabel->setVisible(!registered);
    ui->installVCamPushButton->setVisible(!registered);
    if (!registered) {
      connect(ui->installVCamPushButton, &QPushButton::clicked, this,
              guard("MainAppWindow.installVCam", [this](auto&&...) { installVCam(); }));
    }
  } else {
    // Hidden until the check queued in the constructor knows whether the extension is installed.
    ui->installVCamLabel->hide();
    ui->installVCamPushButton->hide();
  }
}

// Creates the manager on first use and keeps it. Callers do this inside their try blocks, so a
// failing factory is handled like a failing check, and the next call tries again.
const virtualcam_driver_manager::DriverManager& MainAppWindow::driver_manager() {
  if (!driver_manager_) driver_manager_ = environment_->make_driver_manager();
  return *driver_manager_;
}

// True means that the start must not go on. Outside macOS nothing is checked.
bool MainAppWindow::virtualcam_setup_blocks_start() {
  if (!constants_.IS_MACOS) return false;
  bool installed = false;
  try {
    installed = driver_manager().is_driver_installed();
  } catch (...) {
    report_failure("MainAppWindow.start_program camera extension check", std::current_exception());
    // With the state unknown the start is refused, but the set-up controls stay as they are,
    // because the extension may well be installed.
    return true;
  }
  if (installed) return false;
  set_virtualcam_setup_ui(true, true);
  update_label(QStringLiteral("Complete Virtual Camera Setup"));
  return true;
}

void MainAppWindow::check_virtualcam_setup_on_launch() {
  if (!constants_.IS_MACOS) return;
  bool installed = false;
  try {
    installed = driver_manager().is_driver_installed();
  } catch (...) {
    // The prompt stays hidden; START checks again.
    report_failure("MainAppWindow.check_virtualcam_setup_on_launch", std::current_exception());
    return;
  }
  if (installed) {
    set_virtualcam_setup_ui(false, false);
  } else {
    set_virtualcam_setup_ui(true, true);
    update_label(QStringLiteral("Complete Virtual Camera Setup"));
  }
}

// The single place that keeps START and the set-up controls consistent: (true, true) disables
// START and shows label and button, while (false, false) enables START and hides both.
void MainAppWindow::set_virtualcam_setup_ui(bool setup_required, bool show_action_button, bool show_install_steps) {
  ui->startPushButton->setEnabled(!setup_required);
  ui->installVCamLabel->setVisible(setup_required);
  _set_virtualcam_setup_label(show_install_steps);
  ui->installVCamPushButton->setVisible(setup_required && show_action_button);
}

void MainAppWindow::_set_virtualcam_setup_label(bool show_install_steps) {
  ui->installVCamLabel->setText(show_install_steps ? VCAM_INSTALL_STEPS_TEXT : VCAM_WARNING_TEXT);
}

void MainAppWindow::show_vcam_message(QMessageBox::Icon icon, const QString& text, const QString& informative_text) {
  // exec() runs an event loop in which the dialog can be destroyed together with its parent
  // window. The QPointer then becomes null, and deleting null does nothing.
  QPointer<QMessageBox> dialog = _vcam_dialog(icon, text, informative_text);
  dialog->exec();
  delete dialog.data();
}

// Checks before it installs, so a click after the approval just confirms and frees START. Each
// failure keeps the button visible for another try.
void MainAppWindow::handle_virtualcam_setup_button() {
  if (!constants_.IS_MACOS) return;
  bool installed = false;
  try {
    installed = driver_manager().is_driver_installed();
  } catch (...) {
    const QString reason = error_text(std::current_exception());
    set_virtualcam_setup_ui(true, true);
    update_label(QStringLiteral("Virtual Camera Setup Error"));
    show_vcam_message(QMessageBox::Warning, QStringLiteral("Virtual Camera Setup Error"),
                      QStringLiteral("Could not verify driver state:\n") + reason);
    return;
  }
  if (installed) {
    show_vcam_message(QMessageBox::Information, QStringLiteral("Virtual Camera Ready"),
                      QStringLiteral("The virtual camera extension is installed and ready to use."));
    set_virtualcam_setup_ui(false, false);
    // A running session keeps its own status text.
    if (!start_button_event.is_set()) update_label(READY_TEXT);
    return;
  }
  update_label(QStringLiteral("Installing Virtual Camera"));
  try {
    driver_manager().install_driver_from_latest_zip();
  } catch (...) {
    // Every staging failure arrives as DriverInstallError; anything else is shown the same way.
    const QString reason = error_text(std::current_exception());
    update_label(QStringLiteral("Virtual Camera Setup Error"));
    set_virtualcam_setup_ui(true, true);
    show_vcam_message(QMessageBox::Warning, QStringLiteral("Installation Failed"),
                      QStringLiteral("Could not launch virtual camera installer:\n") + reason);
    return;
  }
  // A successful return means only that the installer was started. The user still has to approve
  // the extension elsewhere, so the next click or key press in the application triggers a new
  // check.
  _virtualcam_pending_recheck_on_interaction = true;
  set_virtualcam_setup_ui(true, true, true);
}

// Only watches: the event goes on to the base class and is handled normally. One press can pass
// here several times on its way through Qt's objects, so more than one recheck may be queued.
bool MainAppWindow::eventFilter(QObject* obj, QEvent* event) {
  if (constants_.IS_MACOS && _virtualcam_pending_recheck_on_interaction) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) {
      guarded("MainAppWindow.eventFilter", [this] { _queue_virtualcam_recheck(0); });
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

// The check waits for the event loop, because it may open a dialog and must not do so from inside
// the event filter.
void MainAppWindow::_queue_virtualcam_recheck(int delay_ms) {
  QTimer::singleShot(delay_ms, this, guard("MainAppWindow._recheck_virtualcam_after_interaction", [this] {
                       if (!_virtualcam_pending_recheck_on_interaction) return;
                       // Of several queued rechecks the first clears the flag and the others
                       // return above. It is cleared before the check, as presses in the dialog
                       // opened there would otherwise queue another one.
                       _virtualcam_pending_recheck_on_interaction = false;
                       _recheck_virtualcam_after_interaction();
                     }));
}

void MainAppWindow::_recheck_virtualcam_after_interaction() {
  if (!constants_.IS_MACOS) return;
  bool installed = false;
  try {
    installed = driver_manager().is_driver_installed();
  } catch (...) {
    // After a failed check installed stays false, so the user is led through the set-up as if the
    // extension were missing.
    report_failure("MainAppWindow._recheck_virtualcam_after_interaction extension check", std::current_exception());
  }
  if (installed) {
    set_virtualcam_setup_ui(false, false);
    if (!start_button_event.is_set()) update_label(READY_TEXT);
    return;
  }
  set_virtualcam_setup_ui(true, true, true);
  update_label(QStringLiteral("Complete Virtual Camera Setup"));

  // Stays "unknown" if the query fails, and the recovery hint is then added as well. Only a driver
  // that is waiting for the user's approval gets the plain steps.
  std::string state = "unknown";
  try {
    state = driver_manager().get_driver_state();
  } catch (...) {
    report_failure("MainAppWindow._recheck_virtualcam_after_interaction state", std::current_exception());
  }
  QString informative = QStringLiteral("In Camera Extensions:\n") + _VCAM_APPROVAL_STEPS;
  if (state != "waiting for user approval") informative += VCAM_RECOVERY_HINT;

  QPointer<QMessageBox> dialog =
      _vcam_dialog(QMessageBox::Warning, QStringLiteral("Virtual Camera Setup Incomplete"), informative);
  QPushButton* open_button = dialog->addButton(QStringLiteral("Open Camera Extensions"), QMessageBox::AcceptRole);
  QPushButton* dismiss_button = dialog->addButton(QStringLiteral("Dismiss"), QMessageBox::RejectRole);
  // Shows the dialog and returns when it has closed, so the clicked button can be read directly
  // afterwards, before the dialog is deleted.
  _vcam_lock_dialog(dialog, {open_button, dismiss_button}, constants_.VCAM_DIALOG_COUNTDOWN_SEC);
  // No clicked button (the dialog closed by the window manager) counts as Dismiss.
  const bool open_settings = dialog && dialog->clickedButton() == open_button;
  delete dialog.data();
  if (!open_settings) return;
  try {
    driver_manager().open_extensions_settings();
  } catch (...) {
    show_vcam_message(QMessageBox::Warning, QStringLiteral("System Settings Error"),
                      QStringLiteral("Could not open Camera Extensions:\n") + error_text(std::current_exception()));
  }
}

QMessageBox* MainAppWindow::_vcam_dialog(QMessageBox::Icon icon, const QString& text, const QString& informative_text) {
  auto* dialog = new QMessageBox(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  // The style sheet below and the countdown on the button work on Qt's own widgets, which a native
  // message box would replace.
  dialog->setOption(QMessageBox::Option::DontUseNativeDialog);
#endif
  dialog->setIcon(icon);
  dialog->setWindowTitle(VCAM_DIALOG_TITLE);
  dialog->setText(text);
  if (!informative_text.isEmpty()) dialog->setInformativeText(informative_text);
  // Lightness runs from 0 to 255: a window color of #1E1E1E has 30 and gets light text, #ECECEC
  // has 236 and gets dark text.
  const bool dark = dialog->palette().color(QPalette::Window).lightness() < 128;
  const QString text_colour = dark ? QStringLiteral("#F3F4F6") : QStringLiteral("#111827");
  const QString informative_colour = dark ? QStringLiteral("#D1D5DB") : QStringLiteral("#4B5563");
  dialog->setStyleSheet(QStringLiteral("QLabel { color: %1; } QLabel#qt_msgbox_informativelabel { color: %2; }")
                            .arg(text_colour, informative_colour));
  return dialog;
}

// Runs the dialog with the given buttons disabled until the countdown ends, and returns only when
// it has closed. The buttons must already belong to the dialog, since their roles are read from
// it.
void MainAppWindow::_vcam_lock_dialog(QMessageBox* dialog, const QList<QAbstractButton*>& buttons,
                                      std::optional<int> countdown_sec) {
  int remaining = countdown_sec.value_or(Constants::get().VCAM_DIALOG_COUNTDOWN_SEC);
  // Set before the dialog is shown, because changing window flags hides a visible widget. The
  // close button does not come back after the countdown.
  dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
  for (QAbstractButton* button : buttons) button->setEnabled(false);
  QAbstractButton* countdown_button = nullptr;
  for (QAbstractButton* button : buttons) {
    // The count is displayed on the first accepting button. If there is none, the buttons are
    // still locked, without a visible count.
    if (dialog->buttonRole(button) == QMessageBox::AcceptRole) {
      countdown_button = button;
      break;
    }
  }
  const QString base_label = countdown_button ? countdown_button->text() : QString();
  auto label = [&base_label](int count) { return base_label + QStringLiteral(" (") + QString::number(count) + ")"; };
  if (countdown_button) countdown_button->setText(label(remaining));

  QPointer<QTimer> timer = new QTimer(dialog);
  // The handler refers to local variables, which is valid only because exec() below keeps this
  // call alive. From 3, the label shows (3), (2), (1), and the third tick unlocks the buttons. A
  // start value of 0 unlocks them at the first tick, after one second.
  connect(timer, &QTimer::timeout, dialog, guard("MainAppWindow._vcam_lock_dialog tick", [&](auto&&...) {
            --remaining;
            if (remaining <= 0) {
              timer->stop();
              for (QAbstractButton* button : buttons) button->setEnabled(true);
              if (countdown_button) countdown_button->setText(base_label);
              return;
            }
            if (countdown_button) countdown_button->setText(label(remaining));
          }));
  timer->start(1000);
  dialog->exec();
  // The timer is a child of the dialog. If the dialog was destroyed while it ran, the timer went
  // too and the pointer is null.
  if (timer) {
    timer->stop();
    // The tick refers to this call's state: it must not outlive it.
    delete timer.data();
  }
}

// --- Windows installer hand-off ------------------------------------------------------------

void MainAppWindow::installVCam() {
  print_line("[Main] Installing Kestrovia Virtual Camera...");
  // Prevents a second install while one is running; only a failure enables the button again.
  ui->installVCamPushButton->setEnabled(false);
  ui->installVCamPushButton->setText(QStringLiteral("Installing..."));
  // Made anew for each attempt and remembered so that the result handler can remove it. Left in
  // place, a second attempt would have its result handled twice.
  vcam_install_connection_ =
      connect(this, &MainAppWindow::_vcam_install_done, this,
              guard("MainAppWindow._onVCamInstallDone",
                    [this](bool success, const QString& error_message) { _onVCamInstallDone(success, error_message); }),
              Qt::QueuedConnection);
  // The task holds a copy of the manager factory, never the window; the result is dropped
  // when the window has gone by the time it ends. Qt's pool finishes the task before the
  // application object goes, so an install under way at quit never meets static destruction.
  struct InstallResult {
    bool success = false;
    QString error_message;
  };
  run_in_background(
      this, "MainAppWindow.installVCam result",
      [make_vcam_manager = environment_->make_vcam_manager] {
        InstallResult result;
        try {
          if (!make_vcam_manager) throw std::runtime_error("no virtual camera manager");
          result.success = make_vcam_manager()->run_install();
        } catch (const std::exception& error) {
          print_line(std::string("[Main] VCam install error: ") + error.what());
          result.success = false;
          // The error becomes part of the result, so that the handler can show its text on the GUI
          // thread.
          result.error_message = QString::fromStdString(error.what());
        }
        return result;
      },
      [this](const Outcome<InstallResult>& outcome) {
        // An outcome without a value counts as a failure with no text.
        const InstallResult result = outcome.ok() ? outcome.value() : InstallResult{};
        emit _vcam_install_done(result.success, result.error_message);
      });
}

void MainAppWindow::_onVCamInstallDone(bool success, const QString& error_message) {
  // This attempt's result has arrived, so its connection goes before the button can start another
  // attempt.
  disconnect(vcam_install_connection_);
  if (success) {
    print_line("[Main] Virtual camera installed successfully");
    ui->installVCamLabel->hide();
    ui->installVCamPushButton->hide();
    return;
  }
  print_line("[Main] Virtual camera installation failed or was cancelled");
  ui->installVCamPushButton->setEnabled(true);
  ui->installVCamPushButton->setText(VCAM_SETUP_BUTTON_TEXT);
  // An install that returned false without throwing has no text. The button simply becomes
  // available again, with no warning box.
  if (!error_message.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Virtual Camera Setup Failed"),
                         QStringLiteral("Could not start the virtual camera installer:\n") + error_message);
  }
}

}  // namespace kestrovia::app
