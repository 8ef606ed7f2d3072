// The password reset window against moto_server's user pool and a scripted stand-in of the
// service, offscreen.
#include "main/forgot_password_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "identity_peers.h"
#include "main/login_window.h"
#include "window_parts.h"
#include "window_test_support.h"

namespace {

using kestrovia::app::Environment;
using kestrovia::app::ForgotPasswordWindow;
using nlohmann::json;
using signin_test::button;
using signin_test::environment_for;
using signin_test::field;
using signin_test::label;
using signin_test::part;
using signin_test::refusal;

// Expected for a known and an unknown account alike, so the window does not reveal which user
// names exist.
const char* const kResetMessage =
    "If an account exists, we've sent a verification code.\n"
    "If a code was sent, please wait 15 minutes before requesting again.";
// Compared with the label's whole text, so it has to match the window's wording letter for letter.
const char* const kResetDone = "You Password was reset successfully. You may now log in to your account.";

// Takes a request as finished once both buttons are enabled. This relies on the window keeping one
// of them disabled while a request runs; otherwise the wait would end before the answer is shown.
// A timeout fails the test but returns only from this helper, so the caller's checks still run.
void settle(QWidget& window) {
  ASSERT_TRUE(windowtest::wait_until([&] {
    return button(window, "sendCodePushButton")->isEnabled() && button(window, "changePasswordPushButton")->isEnabled();
  }));
}

void request_code(QWidget& window, const QString& username) {
  field(window, "usernameLineEdit")->setText(username);
  button(window, "sendCodePushButton")->click();
  settle(window);
}

// Fills the second form and waits for the outcome. The values go in exactly as given, so callers
// can pass empty or padded text to see what the window makes of it.
void confirm(QWidget& window, const QString& username, const QString& code, const QString& password) {
  field(window, "usernameVerificationLineEdit")->setText(username);
  field(window, "verificationCodeLineEdit")->setText(code);
  field(window, "newPasswordLineEdit")->setText(password);
  button(window, "changePasswordPushButton")->click();
  settle(window);
}

// Points the identity service's address at a scripted peer for the length of one test. The peer is
// a member, so its endpoint exists before SetUp reads it. The temporary application data folder
// keeps files of the sign-in windows opened here away from the user's own.
class ResetScripted : public windowtest::Application, public ::testing::Test {
 public:
  void SetUp() override { setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", pool_.endpoint().c_str(), 1); }
  void TearDown() override { unsetenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER"); }
  Environment environment() const { return environment_for("us-east-1", "us-east-1_Scripted", "scripted-client"); }

  signin_test::TemporaryAppData app_data_;
  signin_test::ScriptedPool pool_;
};

TEST_F(ResetScripted, RequestingACode) {
  ForgotPasswordWindow window(environment());
  // A child widget reports isVisible() as false while its window is hidden, so the label checks
  // below need the window shown first.
  window.show();
  EXPECT_EQ(window.windowTitle(), "Forgot Password");
  QLabel* red = label(window, "missingUsernameLabel");
  QLabel* green = label(window, "resetRequestConfirmedLabel");
  struct Case {
    const char* what;
    json answer;
    bool green;
    const char* text;
  } cases[] = {
      {"known account", json::parse(R"({"status": 200, "body": {"CodeDeliveryDetails": {}}})"), true, kResetMessage},
      {"refused by a limit", refusal("LimitExceededException", "Attempt limit exceeded"), false,
       "LimitExceededException: Attempt limit exceeded"},
      {"unknown account, word for word as a known one", refusal("UserNotFoundException", "User does not exist."),
       true, kResetMessage},
  };
  // One window goes through all cases in order, so each result also has to clear the one before:
  // the refusal hides the green label of the first case, and the third case hides the red one
  // again.
  for (const auto& c : cases) {
    pool_.script({{"ForgotPassword", {c.answer}}});
    request_code(window, "  dr_maple");
    EXPECT_EQ(green->isVisible(), c.green) << c.what;
    EXPECT_EQ(red->isVisible(), !c.green) << c.what;
    EXPECT_EQ((c.green ? green : red)->text(), c.text) << c.what;
  }
  const json calls = pool_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The two leading spaces arrive unchanged: the window does not trim the user name.
  EXPECT_EQ(calls[0]["body"], json({{"ClientId", "scripted-client"}, {"Username", "  dr_maple"}}));

  // An empty user name is caught before any request and hides the confirmation.
  request_code(window, "");
  EXPECT_EQ(red->text(), "Please enter a Username or Email Address");
  EXPECT_TRUE(red->isVisible());
  EXPECT_FALSE(green->isVisible());
  // Still the three calls of the table, so the empty name never reached the peer.
  EXPECT_EQ(pool_.calls().size(), 3u);

  // No connection: shown in red, and the window stays usable.
  setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", "http://127.0.0.1:1", 1);
  // The window was built while the peer's address was set, so this passes only if the address is
  // looked up again for a later request.
  request_code(window, "dr_maple");
  EXPECT_TRUE(red->isVisible());
  EXPECT_TRUE(red->text().startsWith("Could not reach the sign-in service: ")) << red->text().toStdString();
  EXPECT_FALSE(green->isVisible());
  EXPECT_TRUE(button(window, "sendCodePushButton")->isEnabled());
}

TEST_F(ResetScripted, ConfirmingTheReset) {
  ForgotPasswordWindow window(environment());
  window.show();
  field(window, "usernameLineEdit")->setText("dr_maple");
  button(window, "haveCodePushButton")->click();
  EXPECT_FALSE(part<QFrame>(window, "stateAFrame")->isVisible());
  EXPECT_TRUE(part<QFrame>(window, "stateBFrame")->isVisible());
  // The name typed in the first form is not carried over to the second.
  EXPECT_TRUE(field(window, "usernameVerificationLineEdit")->text().isEmpty());
  EXPECT_EQ(field(window, "newPasswordLineEdit")->echoMode(), QLineEdit::Password);

  QLabel* red = label(window, "missingVerificationFieldsLabel");
  QLabel* green = label(window, "passwordResetSuccessLabel");
  // Pairs an error type from the service with the text the window shows for it. The last type has
  // no wording of its own and falls back to "type: message", here "TooManyRequestsException: slow
  // down". LimitExceededException has its own text in this form, while the code request shows it
  // in the fallback form.
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"CodeMismatchException", "The verification code is incorrect."},
      {"ExpiredCodeException", "The verification code has expired. Please request a new code."},
      {"InvalidPasswordException",
       "New password must include at least:\n1 uppercase character\n1 lowercase character\n1 number\n"
       "1 special character (!~+-.,@)"},
      {"UserNotFoundException", "Unable to complete request."},
      {"LimitExceededException",
       "Too many password requests have been made too quickly. Please wait 15 minutes and request a new reset code."},
      {"TooManyRequestsException", "TooManyRequestsException: slow down"},
  };
  for (const auto& c : cases) {
    // Every refusal carries the same message, so a differing text can only come from the error
    // type.
    pool_.script({{"ConfirmForgotPassword", {refusal(c.code, "slow down")}}});
    confirm(window, "dr_maple", "123456", "Reset-pass-3!");
    EXPECT_EQ(red->text(), c.text) << c.code;
    EXPECT_TRUE(red->isVisible()) << c.code;
    EXPECT_FALSE(green->isVisible()) << c.code;
  }

  pool_.script({{"ConfirmForgotPassword", {json::parse(R"({"status": 200, "body": {}})")}}});
  // Success has to remove the red text left by the last refusal. The spaces around the code are
  // there to show that it is sent untrimmed.
  confirm(window, "dr_maple", " 123456 ", "Reset-pass-3!");
  EXPECT_FALSE(red->isVisible());
  EXPECT_TRUE(green->isVisible());
  EXPECT_EQ(green->text(), kResetDone);
  EXPECT_EQ(pool_.calls().back()["body"], json({{"ClientId", "scripted-client"},
                                                {"ConfirmationCode", " 123456 "},
                                                {"Password", "Reset-pass-3!"},
                                                {"Username", "dr_maple"}}));

  // Any field left empty: the red text, with the earlier success still shown; nothing sent.
  const std::size_t sent = pool_.calls().size();
  // The index picks the field left empty: 0 the user name, 1 the code, 2 the password. Round 1,
  // for example, enters "dr_maple", "" and "Reset-pass-3!".
  for (int empty = 0; empty < 3; ++empty) {
    confirm(window, empty == 0 ? "" : "dr_maple", empty == 1 ? "" : "123456", empty == 2 ? "" : "Reset-pass-3!");
    EXPECT_EQ(red->text(), "Please fill all fields");
    EXPECT_TRUE(red->isVisible());
    EXPECT_TRUE(green->isVisible());
  }
  EXPECT_EQ(pool_.calls().size(), sent);

  setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", "http://127.0.0.1:1", 1);
  confirm(window, "dr_maple", "123456", "Reset-pass-3!");
  EXPECT_TRUE(red->text().startsWith("Could not reach the sign-in service: ")) << red->text().toStdString();
  EXPECT_TRUE(button(window, "changePasswordPushButton")->isEnabled());
}

TEST_F(ResetScripted, EachCloseOpensAFreshSignInWindow) {
  for (const char* close_button : {"closePushButton", "closePushButtonB"}) {
    // Each button gets its own window, since the click hides the one it belongs to.
    ForgotPasswordWindow window(environment());
    window.show();
    button(window, close_button)->click();
    EXPECT_FALSE(window.isVisible());
    int shown = 0;
    // The test gets no pointer to the sign-in window, so it searches the application's top-level
    // widgets for a visible one.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* login = qobject_cast<kestrovia::app::LoginWindow*>(top);
      if (login != nullptr && login->isVisible()) {
        ++shown;
        // Closed here so the next round does not count it again and find two.
        login->close();
      }
    }
    EXPECT_EQ(shown, 1) << close_button;
  }
}

TEST(ResetMoto, ResetsThePasswordOfARealAccount) {
  // Without the fixture, the application has to be created here, before the first widget.
  windowtest::ensure_application();
  signin_test::TemporaryAppData app_data;
  kestrovia::testing::MotoUserPool pool;
  ForgotPasswordWindow window(environment_for(pool["region"], pool["user_pool_id"], pool["client_id"]));
  window.show();
  // An existing account and an unknown one must get the same confirmation.
  for (const std::string& user : {pool["client"], std::string("nobody_at_all")}) {
    request_code(window, QString::fromStdString(user));
    EXPECT_TRUE(label(window, "resetRequestConfirmedLabel")->isVisible()) << user;
    EXPECT_EQ(label(window, "resetRequestConfirmedLabel")->text(), kResetMessage) << user;
  }
  button(window, "haveCodePushButton")->click();
  confirm(window, QString::fromStdString(pool["client"]), "123456", "Reset-pass-3!");
  EXPECT_TRUE(label(window, "passwordResetSuccessLabel")->isVisible())
      << label(window, "missingVerificationFieldsLabel")->text().toStdString();
  // The label only shows what the window believes; signing in with the new password proves that
  // the pool changed.
  EXPECT_TRUE(pool.signs_in(pool["client"], "Reset-pass-3!"));
}

}  // namespace
