/*
 * Signs a user in by name and password, handles a required password change on a second page, and
 * opens the main window with the resulting credentials. Both requests go through
 * run_sign_in_call(), whose background task returns the provider's answer together with the role
 * taken from the ID token. The handler then reports a failure, changes the page or calls
 * complete_sign_in(). _pending_username and _pending_session carry a password challenge from
 * login() to set_new_password(), and page_visit_ lets answers for a page that was left be dropped.
 */
#include "main/login_window.h"

#include <QCloseEvent>
#include <QIcon>
#include <QMessageBox>

#include <utility>

#include "gui/form_support.h"
#include "kestrovia/util/data_files/data_folders.h"
#include "kestrovia/util/identity/id_token.h"
#include "kestrovia/util/identity/remembered_username.h"
#include "kestrovia/util/identity/signing_key_cache.h"
#include "main/background_call.h"
#include "main/forgot_password_window.h"
#include "main/guarded.h"
#include "main/main_app_window.h"

namespace kestrovia::app {

// What a sign-in or a challenge answer brought back, with the role its ID token grants
// (none when the token could not be verified).
struct LoginWindow::SignInAnswer {
  identity::AuthAnswer auth;
  std::optional<std::string> role;
};

namespace {

const QString kPasswordPolicyText = QStringLiteral(
    "New password must include at least:\n1 uppercase character\n1 lowercase character\n1 number\n"
    "1 special character (!~+-.,@)");
const char* const kIncompleteSignInText = "The sign-in could not be completed. Please try again.";

// Texts that come from outside (the identity provider, the system) are shown as they are.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Version "1.2" with build 7 gives "v1.2-7"; a tag "beta" makes it "v1.2-7-beta".
QString version_text(const Constants& constants) {
  QString text = QStringLiteral("v%1-%2").arg(QString::fromStdString(constants.APP_VERSION)).arg(constants.APP_BUILD);
  if (!constants.APP_VERSION_TAG.empty()) text += QStringLiteral("-") + QString::fromStdString(constants.APP_VERSION_TAG);
  return text;
}

// The role an answer's ID token grants once verified; none when it cannot be verified.
std::optional<std::string> verified_role(const identity::AuthAnswer& answer, const identity::IdentitySettings& settings,
                                         const std::function<double()>& unix_now) {
  // Without a token there is nothing to verify. The handlers test for an empty token before they
  // look at the role, so this case is not mistaken for a missing group.
  if (answer.tokens.id_token.empty()) return std::nullopt;
  try {
    return identity::role_for_groups(
        identity::verified_groups(answer.tokens.id_token, settings, unix_now, identity::SigningKeyCache::shared()));
  } catch (const std::exception&) {
    // A failed verification does not fail the sign-in: the handlers announce the missing role and
    // go on with "client".
    return std::nullopt;
  }
}

}  // namespace

// client reads environment_ because the parameter has been moved from, which requires environment_
// to be declared before client.
LoginWindow::LoginWindow(Environment environment, QWidget* parent)
    : QMainWindow(parent),
      environment_(std::move(environment)),
      client(environment_->identity.region_name) {
  ui.setupUi(this);
  setWindowTitle(QStringLiteral("Kestrovia"));
  setWindowIcon(QIcon(gui::bundled_path("applogo.ico")));
  ui.versionLabel->setText(version_text(*environment_->constants));
  // Provider codes and messages can end up in this label and must not be rendered as markup.
  ui.newPasswordErrorLabel->setTextFormat(Qt::PlainText);

  connect(ui.loginPushButton, &QPushButton::clicked, this, guard("Sign In", [this](auto&&...) { login(); }));
  connect(ui.forgotPasswordButton, &QPushButton::clicked, this,
          guard("Forgot Password?", [this](auto&&...) { goto_forgot_password(); }));
  connect(ui.setPasswordPushButton, &QPushButton::clicked, this,
          guard("Set New Password", [this](auto&&...) { set_new_password(); }));
  connect(ui.backPushButton, &QPushButton::clicked, this,
          guard("Back to Login", [this](auto&&...) { goto_stateAFrame(); }));

  app_client_ID = environment_->identity.app_client_ID;
  region_name = environment_->identity.region_name;
  user_pool_id = environment_->identity.user_pool_id;
  credentialsFile_path = get_credentials_path();
  // Needs credentialsFile_path, so it has to follow the assignment above.
  load_remembered_username();
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::load_remembered_username() {
  if (std::optional<std::string> username = identity::load_remembered_username(credentialsFile_path)) {
    ui.usernameLineEdit->setText(QString::fromStdString(*username));
    // Ticked along with the restored name; left unticked, the next successful sign-in would make
    // complete_sign_in() forget that name.
    ui.rememberCheckBox->setChecked(true);
  }
}

bool LoginWindow::_save_remembered_username(const std::string& username) const {
  return identity::save_remembered_username(credentialsFile_path, username);
}

// Locks both pages at once, so neither a second request nor a page change can be started from
// these buttons during a call.
void LoginWindow::set_page_buttons_enabled(bool enabled) {
  for (QPushButton* button :
       {ui.loginPushButton, ui.forgotPasswordButton, ui.setPasswordPushButton, ui.backPushButton}) {
    button->setEnabled(enabled);
  }
}

std::unique_ptr<QMainWindow> LoginWindow::make_main_window(UserCredentials user_credentials) {
  return std::make_unique<MainAppWindow>(std::move(user_credentials), environment_);
}

void LoginWindow::closeEvent(QCloseEvent* event) {
  // Keeps a late answer from acting on a closed window, where a successful sign-in would otherwise
  // still open the main window.
  ++page_visit_;
  QMainWindow::closeEvent(event);
}

// `task` runs in the background and must work on copies only; `handle` gets the outcome whole and
// is expected to deal with a failed one itself.
template <typename Task, typename Handle>
void LoginWindow::run_sign_in_call(const char* where, Task task, Handle handle) {
  set_page_buttons_enabled(false);
  const unsigned visit = page_visit_;
  run_in_background(this, where, std::move(task),
                    [this, visit, handle = std::move(handle)](const Outcome<SignInAnswer>& outcome) {
                      // Done before the visit check, or a dropped answer would leave the buttons
                      // disabled.
                      set_page_buttons_enabled(true);
                      if (visit != page_visit_) return;
                      handle(outcome);
                    });
}

void LoginWindow::login() {
  const QString username_text = ui.usernameLineEdit->text();
  const QString password_text = ui.passwordLineEdit->text();
  const bool terms_agreed = ui.termsCheckBox->isChecked();
  if (username_text.isEmpty() || password_text.isEmpty() || !terms_agreed) {
    // Both labels are set on each refused attempt, so one that no longer applies disappears: with
    // the fields filled in and the terms not accepted, only the terms error shows.
    ui.credentialsErrorLabel->setVisible(username_text.isEmpty() || password_text.isEmpty());
    ui.termsErrorLabel->setVisible(!terms_agreed);
    return;
  }
  const std::string username = username_text.toStdString();
  const std::string password = password_text.toStdString();

  run_sign_in_call(
      "Sign In",
      [client = client, settings = environment_->identity, unix_now = environment_->unix_now, username, password] {
        SignInAnswer answer{client.initiate_password_auth(settings.app_client_ID, username, password), std::nullopt};
        // Verified inside the task, so that this work does not hold up the window either.
        answer.role = verified_role(answer.auth, settings, unix_now);
        return answer;
      },
      [this, username, password](const Outcome<SignInAnswer>& outcome) {
        try {
          // A failed call surfaces here as an exception and is sorted by the catch clauses below.
          const SignInAnswer& answer = outcome.value();
          // Tested before the empty token, because a challenge without tokens would otherwise be
          // reported as an incomplete sign-in.
          if (answer.auth.challenge_name == "NEW_PASSWORD_REQUIRED") {
            // Both values must be set for set_new_password() to go ahead. The password typed at
            // sign-in is not kept, as the challenge is answered with the session.
            _pending_username = username;
            _pending_session = answer.auth.session;
            goto_stateBFrame();
            return;
          }
          if (answer.auth.tokens.id_token.empty()) {
            show_box(this, QMessageBox::Warning, QStringLiteral("Login Failed"), QString::fromUtf8(kIncompleteSignInText));
            return;
          }
          if (!answer.role) {
            show_box(this, QMessageBox::Information, QStringLiteral("Warning"),
                     QStringLiteral("Group ID Not Found: Continuing as Client"));
          }
          complete_sign_in(username, password, answer.role.value_or("client"), answer.auth.tokens);
        } catch (const identity::ProviderError& error) {
          show_box(this, QMessageBox::Warning, QStringLiteral("Login Failed"),
                   QStringLiteral("Error: ") + QString::fromStdString(error.message()));
        } catch (const std::exception& error) {
          show_box(this, QMessageBox::Information, QStringLiteral("Unexpected Error"),
                   QStringLiteral("Step X Failed: An unexpected error occurred.\n") + QString::fromStdString(error.what()));
        }
      });
}

// Shared end of both sign-in paths; `tokens` must hold an ID token, which both callers check. The
// order keeps this window open until the main window exists, so an exception on the way can still
// be shown by the caller's handler.
void LoginWindow::complete_sign_in(const std::string& username, const std::string& password, const std::string& role,
                                   const identity::AuthTokens& tokens) {
  UserCredentials user_credentials = {
      {"username", username},         {"password", password},
      {"region_name", region_name},   {"user_pool_id", user_pool_id},
      {"app_client_ID", app_client_ID}, {"role", role},
      {"access_token", tokens.access_token}, {"id_token", tokens.id_token},
      {"refresh_token", tokens.refresh_token}};
  if (ui.rememberCheckBox->isChecked()) {
    if (!_save_remembered_username(username)) {
      // A name that cannot be saved only causes a warning, and the sign-in goes on.
      show_box(this, QMessageBox::Warning, QStringLiteral("Warning"), QStringLiteral("Failed to save your username."));
    }
  } else {
    // An unticked box also removes a name stored by an earlier sign-in.
    identity::forget_remembered_username(credentialsFile_path);
  }
  _pending_username.reset();
  _pending_session.reset();
  // Shown before this window closes, as Qt by default quits with the last visible window. The main
  // window is held by a member, so this object has to stay alive after its close.
  main_window = make_main_window(std::move(user_credentials));
  main_window->show();
  close();
}

// Leaves the pending name and session alone, since login() sets them just before the call.
// Clearing the fields keeps entries from an earlier challenge out of the new one.
void LoginWindow::goto_stateBFrame() {
  ++page_visit_;
  ui.newPasswordLineEdit->clear();
  ui.confirmNewPasswordLineEdit->clear();
  ui.newPasswordErrorLabel->hide();
  ui.stateAFrame->hide();
  ui.stateBFrame->show();
}

// Going back gives up the challenge: with the pending values gone, the second page can be used
// again only after a new sign-in.
void LoginWindow::goto_stateAFrame() {
  ++page_visit_;
  _pending_username.reset();
  _pending_session.reset();
  ui.newPasswordErrorLabel->hide();
  ui.credentialsErrorLabel->hide();
  ui.termsErrorLabel->hide();
  ui.stateBFrame->hide();
  ui.stateAFrame->show();
}

void LoginWindow::show_new_password_error(const QString& text) {
  ui.newPasswordErrorLabel->setText(text);
  ui.newPasswordErrorLabel->show();
}

void LoginWindow::set_new_password() {
  // Surrounding blanks are dropped before the comparison and the request, so " Ab1! " and "Ab1!"
  // match and "Ab1!" is sent.
  const QString new_password = ui.newPasswordLineEdit->text().trimmed();
  const QString confirmation = ui.confirmNewPasswordLineEdit->text().trimmed();
  if (new_password.isEmpty() || confirmation.isEmpty()) {
    show_new_password_error(QStringLiteral("Please enter and confirm your new password."));
    return;
  }
  if (new_password != confirmation) {
    show_new_password_error(QStringLiteral("Passwords do not match."));
    return;
  }
  // Dereferencing the pending values further down relies on this check.
  if (!_pending_username || !_pending_session) {
    show_new_password_error(QStringLiteral("No pending password update session. Please go back and sign in again."));
    return;
  }
  const std::string username = *_pending_username;
  const std::string password = new_password.toStdString();

  run_sign_in_call(
      "Set New Password",
      [client = client, settings = environment_->identity, unix_now = environment_->unix_now, username, password,
       session = *_pending_session] {
        SignInAnswer answer{client.respond_new_password(settings.app_client_ID, username, password, session),
                            std::nullopt};
        // The challenge answer may come back without a sign-in result and so without tokens to go
        // on with. An ordinary sign-in with the new password is then made in the same task, and
        // the handler treats its answer or failure like that of the first call.
        if (!answer.auth.has_result) answer.auth = client.initiate_password_auth(settings.app_client_ID, username, password);
        answer.role = verified_role(answer.auth, settings, unix_now);
        return answer;
      },
      [this, username, password](const Outcome<SignInAnswer>& outcome) {
        try {
          const SignInAnswer& answer = outcome.value();
          // Also covers a second sign-in that ended without tokens; the user stays on this page.
          if (answer.auth.tokens.id_token.empty()) {
            show_new_password_error(QString::fromUtf8(kIncompleteSignInText));
            return;
          }
          if (!answer.role) show_new_password_error(QStringLiteral("Warning: Group ID Not Found, Continuing as Client"));
          complete_sign_in(username, password, answer.role.value_or("client"), answer.auth.tokens);
        } catch (const identity::ProviderError& error) {
          // After a refusal the pending name and session are kept, so another password can be
          // tried without signing in again.
          if (error.code() == "InvalidPasswordException") {
            show_new_password_error(kPasswordPolicyText);
          } else if (error.code() == "NotAuthorizedException") {
            show_new_password_error(QStringLiteral("Unable to set password. Please sign in again."));
          } else {
            show_new_password_error(QString::fromStdString(error.code() + ": " + error.message()));
          }
        } catch (const std::exception& error) {
          show_new_password_error(QStringLiteral("Unexpected error: ") + QString::fromStdString(error.what()));
        }
      });
}

// The reset window does not return to this one: its Close button makes a new LoginWindow. This
// object holds the reset window and must therefore stay alive after closing.
void LoginWindow::goto_forgot_password() {
  forgot_password_window = std::make_unique<ForgotPasswordWindow>(environment_);
  forgot_password_window->show();
  close();
}

}  // namespace kestrovia::app
