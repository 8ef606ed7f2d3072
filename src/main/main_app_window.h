// The main window: camera choice, session control and display, alerts, web links.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QList>
#include <QPushButton>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "interprocess/event.h"
#include "kestrovia/kestrovia.h"
#include "kestrovia/util/upload/session_upload.h"
#include "main/app_environment.h"
#include "main/pending_frames.h"
#include "main/session_registry.h"

class Ui_MainWindow;

namespace kestrovia::app {

class ClientManagerWindow;
class LoginWindow;
class StatusLine;

class MainAppWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Sets up the form, the camera list and the session runner; does not show the window.
  // Throws on a system that is neither macOS nor Windows, and when the camera listing fails.
  MainAppWindow(UserCredentials user_credentials, Environment environment, QWidget* parent = nullptr);
  // Stops a running session and waits for its thread.
  ~MainAppWindow() override;

  // The session thread's way in: each only emits its signal (a frame once PendingFrames lets
  // it travel).
  void safe_update_frame(const cv::Mat& frame);
  void safe_update_label(const std::string& text);
  void safe_performance_alert(const std::string& level);
  void safe_capture_alert(const std::string& condition);

  // The camera key the next session captures from (none when no camera is listed). Any thread.
  CameraSource get_camera_source() const;

  // Window operations, GUI thread only.
  void change_camera_source(int index);
  // Shows an 8-bit BGR (or BGRA) image centred in the preview; any other frame, an empty one
  // included, is refused with a warning line and the picture kept.
  void update_frame(const cv::Mat& bgr_frame);
  // Every status text goes here: shown whole, and as the status line's tool tip.
  void update_label(const QString& labelText);
  void start_program();
  void pause_program();
  void toggle_overlay();
  void stop_program();
  void logout();
  void open_client_manager();

  // Virtual-camera set-up on macOS, GUI thread only: the check at the first pass of the event
  // loop, the prompt's faces, the set-up button and the recheck after the user comes back.
  // Every one does nothing on another system.
  void check_virtualcam_setup_on_launch();
  void set_virtualcam_setup_ui(bool setup_required, bool show_action_button, bool show_install_steps = false);
  void handle_virtualcam_setup_button();
  // Every mouse or key press of the application passes here; none is consumed.
  bool eventFilter(QObject* obj, QEvent* event) override;

  // Windows: runs the filter's install in the background; the result comes back through
  // _vcam_install_done.
  void installVCam();

  // A message box of the set-up's look, parented to this window, not yet shown.
  QMessageBox* _vcam_dialog(QMessageBox::Icon icon, const QString& text, const QString& informative_text = {});
  // Runs `dialog` modally with every button of `buttons` disabled for `countdown_sec`
  // seconds (VCAM_DIALOG_COUNTDOWN_SEC when none), counting down on its first accept button.
  static void _vcam_lock_dialog(QMessageBox* dialog, const QList<QAbstractButton*>& buttons,
                                std::optional<int> countdown_sec = std::nullopt);

  // Whether a session of any main window of this process is still running or ending.
  static bool any_session_running();

  // Preview frames allowed on their way to the GUI thread at once (one more may wait).
  static constexpr std::size_t PENDING_FRAME_LIMIT = 3;

  interprocess::Event start_button_event;
  interprocess::Event stop_button_event;
  interprocess::Event pause_button_event;
  interprocess::Event overlay_toggle_button_event;

 signals:
  void frame_ready(const cv::Mat& bgr_frame);
  void label_ready(const QString& text);
  void performance_alert(const QString& level);
  void capture_alert(const QString& condition);
  // The session thread has left the runner's run().
  void session_ended();
  // The Windows install has finished: success, and the error text (empty unless it failed).
  void _vcam_install_done(bool success, const QString& error_message);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void fill_camera_list();
  void connect_web_button(QPushButton* button, const char* path, const char* tooltip);
  void show_placeholder(const char* resource);
  void show_delivered_frame(const cv::Mat& frame);
  void on_session_ended();
  // Any thread, once the last session of the process has left the runner's run(): every main
  // window whose START was refused meanwhile shows the ready text again (on the GUI thread).
  static void announce_no_session_left();
  void on_no_session_left();
  void _on_performance_alert(const QString& level);
  void _on_capture_alert(const QString& condition);
  void open_session_ended_box(QMessageBox::Icon icon, const QString& title, const QString& text);
  // Ends a running session and waits until its thread has finished.
  void end_session_and_wait();

  // Virtual-camera set-up: the controls at construction, the extension check of START.
  void set_up_virtualcam_controls();
  // START on macOS: true when START must not go on because the camera extension is not
  // installed; the set-up prompt is then shown. A failing check is reported to standard
  // error and stops START with nothing changed.
  bool virtualcam_setup_blocks_start();
  // The driver manager, made on first use (the making may throw).
  const virtualcam_driver_manager::DriverManager& driver_manager();
  void _set_virtualcam_setup_label(bool show_install_steps);
  void _queue_virtualcam_recheck(int delay_ms = 0);
  void _recheck_virtualcam_after_interaction();
  // Runs a finished dialog of _vcam_dialog with Qt's OK button.
  void show_vcam_message(QMessageBox::Icon icon, const QString& text, const QString& informative_text);
  void _onVCamInstallDone(bool success, const QString& error_message);

  UserCredentials user_credentials_;
  Environment environment_;
  const Constants& constants_;
  std::unique_ptr<Ui_MainWindow> ui;
  std::unique_ptr<StatusLine> status_line_;

  mutable std::mutex camera_mutex_;  // guards selected_camera_source_
  CameraSource selected_camera_source_;
  std::map<CameraSource, std::string> available_cameras_dict_;

  bool _virtualcam_pending_recheck_on_interaction = false;
  QMetaObject::Connection vcam_install_connection_;
  PendingFrames pending_frames_{PENDING_FRAME_LIMIT, [this](const cv::Mat& frame) { emit frame_ready(frame); }};

  QPointer<QMessageBox> _perf_critical_box;
  QPointer<QMessageBox> _perf_backlog_box;
  bool _perf_backlog_shown = false;

  std::unique_ptr<Kestrovia> kestrovia_;
  std::thread _cam_thread;
  SessionRegistration session_registration_;  // while _cam_thread is joinable
  std::unique_ptr<virtualcam_driver_manager::DriverManager> driver_manager_;
  std::unique_ptr<LoginWindow> login_window_;
  std::unique_ptr<ClientManagerWindow> client_manager_window_;
};

}  // namespace kestrovia::app
