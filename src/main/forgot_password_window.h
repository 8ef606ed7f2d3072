// The password reset window: asks for a reset code, then sets a new password with it.
#pragma once

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/new_forgot_password.h"
#include "kestrovia/util/identity/identity_client.h"
#include "main/app_environment.h"

namespace kestrovia::app {

class LoginWindow;

class ForgotPasswordWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit ForgotPasswordWindow(Environment environment, QWidget* parent = nullptr);
  ~ForgotPasswordWindow() override;

  // Handler of "Send Me a Reset Code".
  void initiate_forgot_password();
  // Handler of "Change My Password".
  void confirm_forgot_password();
  // Handler of "I Have My Reset Code".
  void goto_stateBFrame();
  // Handler of both "Close" buttons: a new sign-in window, then this one closes.
  void goto_login();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void set_buttons_enabled(bool enabled);
  // `text` in `error_label`, with `success_label` hidden.
  static void show_failure(QLabel* error_label, QLabel* success_label, const QString& text);
  // Runs `call` (its failure text, or none) in the background with the buttons disabled. Its
  // answer, if this page is still the one shown, goes to `error_label`, or else
  // `success_label` (given `success_text` first, when there is one) is shown alone.
  void run_reset_call(const char* where, std::function<std::optional<QString>()> call, QLabel* error_label,
                      QLabel* success_label, std::optional<QString> success_text = std::nullopt);

  Environment environment_;
  Ui_ForgotPasswordWindow ui;
  std::string app_client_ID;
  std::string region_name;
  identity::IdentityClient cognito;
  std::unique_ptr<LoginWindow> login_window;
  // Counts page changes and closes, so that an answer for a page the user has left is dropped.
  unsigned page_visit_ = 0;
};

}  // namespace kestrovia::app
