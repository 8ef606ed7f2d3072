/*
 * Runs a password reset in two pages: the first asks the identity provider to send a code, the
 * second submits that code with a new password. Both requests go through run_reset_call(), which
 * locks the buttons, runs the call in the background and shows its result in one of two labels. A
 * refusal by the provider is turned into text inside the task, while other failures reach the
 * handler as exceptions. page_visit_ ties an answer to the page it was requested from.
 */
#include "main/forgot_password_window.h"

#include <QCloseEvent>
#include <QIcon>

#include <optional>

#include "gui/form_support.h"
#include "main/background_call.h"
#include "main/guarded.h"
#include "main/login_window.h"

namespace kestrovia::app {
namespace {

const QString kResetMessage = QStringLiteral(
    "If an account exists, we've sent a verification code.\n"
    "If a code was sent, please wait 15 minutes before requesting again.");

// The page-B text for a refusal of the reset.
QString confirmation_error_text(const identity::ProviderError& error) {
  const std::string& code = error.code();
  if (code == "CodeMismatchException") return QStringLiteral("The verification code is incorrect.");
  if (code == "ExpiredCodeException") {
    return QStringLiteral("The verification code has expired. Please request a new code.");
  }
  if (code == "InvalidPasswordException") {
    return QStringLiteral(
        "New password must include at least:\n1 uppercase character\n1 lowercase character\n1 number\n"
        "1 special character (!~+-.,@)");
  }
  // Worded neutrally, so the page does not say that the account is missing.
  if (code == "UserNotFoundException") return QStringLiteral("Unable to complete request.");
  if (code == "LimitExceededException") {
    return QStringLiteral(
        "Too many password requests have been made too quickly. Please wait 15 minutes and request a new reset code.");
  }
  // Codes without a text of their own show the provider's message.
  return QString::fromStdString(error.what());
}

// A failure that is not a refusal of the identity provider (no connection, a malformed answer).
QString transport_error_text(const std::exception& error) {
  return QStringLiteral("Could not reach the sign-in service: ") + QString::fromStdString(error.what());
}

}  // namespace

// cognito is built from environment_, since the parameter has already been moved from;
// environment_ must stay declared first.
ForgotPasswordWindow::ForgotPasswordWindow(Environment environment, QWidget* parent)
    : QMainWindow(parent), environment_(std::move(environment)), cognito(environment_->identity.region_name) {
  ui.setupUi(this);
  setWindowTitle(QStringLiteral("Forgot Password"));
  setWindowIcon(QIcon(gui::bundled_path("applogo.ico")));
  for (QLabel* label : {ui.missingUsernameLabel, ui.resetRequestConfirmedLabel, ui.missingVerificationFieldsLabel,
                        ui.passwordResetSuccessLabel}) {
    // These labels can show provider messages, which QLabel would otherwise render as rich text if
    // they looked like HTML.
    label->setTextFormat(Qt::PlainText);
  }

  connect(ui.closePushButton, &QPushButton::clicked, this, guard("Close", [this](auto&&...) { goto_login(); }));
  connect(ui.closePushButtonB, &QPushButton::clicked, this, guard("Close", [this](auto&&...) { goto_login(); }));
  connect(ui.haveCodePushButton, &QPushButton::clicked, this,
          guard("I Have My Reset Code", [this](auto&&...) { goto_stateBFrame(); }));
  connect(ui.sendCodePushButton, &QPushButton::clicked, this,
          guard("Send Me a Reset Code", [this](auto&&...) { initiate_forgot_password(); }));
  connect(ui.changePasswordPushButton, &QPushButton::clicked, this,
          guard("Change My Password", [this](auto&&...) { confirm_forgot_password(); }));

  app_client_ID = environment_->identity.app_client_ID;
  region_name = environment_->identity.region_name;
}

// Defined here because LoginWindow is only forward-declared in the header, and the unique_ptr
// needs the complete type to delete it.
ForgotPasswordWindow::~ForgotPasswordWindow() = default;

void ForgotPasswordWindow::closeEvent(QCloseEvent* event) {
  // An answer that arrives after the close then no longer matches the visit noted in
  // run_reset_call().
  ++page_visit_;
  QMainWindow::closeEvent(event);
}

// Covers the buttons of both pages, so during a call no second request and no page change can be
// started from them.
void ForgotPasswordWindow::set_buttons_enabled(bool enabled) {
  for (QPushButton* button : {ui.sendCodePushButton, ui.haveCodePushButton, ui.closePushButton,
                              ui.changePasswordPushButton, ui.closePushButtonB}) {
    button->setEnabled(enabled);
  }
}

void ForgotPasswordWindow::show_failure(QLabel* error_label, QLabel* success_label, const QString& text) {
  error_label->setText(text);
  error_label->show();
  success_label->hide();
}

void ForgotPasswordWindow::run_reset_call(const char* where, std::function<std::optional<QString>()> call,
                                          QLabel* error_label, QLabel* success_label,
                                          std::optional<QString> success_text) {
  set_buttons_enabled(false);
  // Noted before the call starts. If it is 0 here and the window is closed meanwhile, page_visit_
  // is 1 when the answer comes and the labels are left alone.
  const unsigned visit = page_visit_;
  run_in_background(
      this, where, std::move(call),
      [this, visit, error_label, success_label,
       success_text = std::move(success_text)](const Outcome<std::optional<QString>>& outcome) {
        // Comes before the visit check, so that a dropped answer still unlocks the buttons.
        set_buttons_enabled(true);
        if (visit != page_visit_) return;
        std::optional<QString> failure;
        try {
          // Three cases meet here: an exception means the call did not get through, a text is a
          // refusal by the provider, and an empty value is success.
          failure = outcome.value();
        } catch (const std::exception& error) {
          failure = transport_error_text(error);
        }
        if (failure) {
          show_failure(error_label, success_label, *failure);
          return;
        }
        error_label->hide();
        // The password change passes no text, so its label keeps the one set in the form.
        if (success_text) success_label->setText(*success_text);
        success_label->show();
      });
}

void ForgotPasswordWindow::initiate_forgot_password() {
  const QString username = ui.usernameLineEdit->text();
  if (username.isEmpty()) {
    show_failure(ui.missingUsernameLabel, ui.resetRequestConfirmedLabel,
                 QStringLiteral("Please enter a Username or Email Address"));
    return;
  }
  run_reset_call(
      "Send Me a Reset Code",
      [cognito = cognito, client_id = app_client_ID, username = username.toStdString()]() -> std::optional<QString> {
        // Only provider refusals are handled here. Anything else leaves the task and is worded by
        // transport_error_text().
        try {
          cognito.forgot_password(client_id, username);
        } catch (const identity::ProviderError& error) {
          // An unknown account looks exactly like a known one.
          if (error.code() != "UserNotFoundException") return QString::fromStdString(error.what());
        }
        return std::nullopt;
      },
      ui.missingUsernameLabel, ui.resetRequestConfirmedLabel, kResetMessage);
}

// Reads the user name from the second page's own field, because that page can be opened without
// requesting a code first.
void ForgotPasswordWindow::confirm_forgot_password() {
  const QString username = ui.usernameVerificationLineEdit->text();
  const QString code = ui.verificationCodeLineEdit->text();
  const QString password = ui.newPasswordLineEdit->text();
  if (username.isEmpty() || code.isEmpty() || password.isEmpty()) {
    ui.missingVerificationFieldsLabel->setText(QStringLiteral("Please fill all fields"));
    ui.missingVerificationFieldsLabel->show();
    return;
  }
  // The task gets copies of the entries as std::string, so it does not touch the widgets from the
  // background.
  run_reset_call(
      "Change My Password",
      [cognito = cognito, client_id = app_client_ID, username = username.toStdString(), code = code.toStdString(),
       password = password.toStdString()]() -> std::optional<QString> {
        try {
          cognito.confirm_forgot_password(client_id, username, code, password);
        } catch (const identity::ProviderError& error) {
          return confirmation_error_text(error);
        }
        return std::nullopt;
      },
      ui.missingVerificationFieldsLabel, ui.passwordResetSuccessLabel);
}

// Reached by the button only: a sent code leaves the first page open with its confirmation
// showing. Raising the counter drops answers meant for that page.
void ForgotPasswordWindow::goto_stateBFrame() {
  ++page_visit_;
  ui.stateAFrame->hide();
  ui.stateBFrame->show();
}

// The new window is shown before this one closes, since by default Qt quits when the last visible
// window closes. This object owns the new window and so must outlive it, even though it is closed.
void ForgotPasswordWindow::goto_login() {
  login_window = std::make_unique<LoginWindow>(environment_);
  login_window->show();
  close();
}

}  // namespace kestrovia::app
