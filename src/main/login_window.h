// The sign-in window with its permanent-password page.
#pragma once

#include <QMainWindow>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gui/new_login.h"
#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/session_upload.h"
#include "main/app_environment.h"

namespace kestrovia::app {

class ForgotPasswordWindow;

class LoginWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit LoginWindow(Environment environment, QWidget* parent = nullptr);
  ~LoginWindow() override;

  // Handler of "Sign In".
  void login();
  // Handler of "Set New Password".
  void set_new_password();
  // The new-password page, with both fields empty and its error label hidden.
  void goto_stateBFrame();
  // Handler of "Back to Login": forgets the pending challenge and shows the sign-in page.
  void goto_stateAFrame();
  // Handler of "Forgot Password?".
  void goto_forgot_password();
  // Writes the remembered-username file; false when it could not be written. Never throws.
  bool _save_remembered_username(const std::string& username) const;

 protected:
  // The main window a completed sign-in opens.
  virtual std::unique_ptr<QMainWindow> make_main_window(UserCredentials user_credentials);
  void closeEvent(QCloseEvent* event) override;

 private:
  struct SignInAnswer;
  void load_remembered_username();
  void set_page_buttons_enabled(bool enabled);
  // Runs `task` in the background with the page's buttons disabled; `handle` gets its outcome
  // only if the page is still the one shown.
  template <typename Task, typename Handle>
  void run_sign_in_call(const char* where, Task task, Handle handle);
  void show_new_password_error(const QString& text);
  // Builds the record, saves or removes the remembered user name, opens the main window and
  // closes this one.
  void complete_sign_in(const std::string& username, const std::string& password, const std::string& role,
                        const identity::AuthTokens& tokens);

  Environment environment_;
  Ui_LoginWindow ui;
  std::string app_client_ID;
  std::string region_name;
  std::string user_pool_id;
  identity::IdentityClient client;
  std::filesystem::path credentialsFile_path;
  std::optional<std::string> _pending_username;
  std::optional<std::string> _pending_session;
  std::unique_ptr<QMainWindow> main_window;
  std::unique_ptr<ForgotPasswordWindow> forgot_password_window;
  // Counts page changes and closes, so that an answer for a page the user has left is dropped.
  unsigned page_visit_ = 0;
};

}  // namespace kestrovia::app
