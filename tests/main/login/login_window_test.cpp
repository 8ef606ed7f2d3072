// The sign-in window and its permanent-password page against moto_server's user pool and a
// scripted stand-in of the service, offscreen.
#include "main/login_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "identity_peers.h"
#include "main/forgot_password_window.h"
#include "window_parts.h"
#include "window_test_support.h"

namespace {

using kestrovia::UserCredentials;
using kestrovia::app::Environment;
using nlohmann::json;
using signin_test::button;
using signin_test::environment_for;
using signin_test::field;
using signin_test::label;
using signin_test::part;
using signin_test::refusal;

// Drives the sign-in window offscreen as a user would: fields are filled and buttons clicked by
// widget name, the answer is awaited, and then labels, message boxes, the record handed to the
// main window and the remembered-username file are compared. One fixture shares a moto user pool
// across its suite, for sign-ins that really check passwords and tokens. The other scripts the
// service's answers per test and reads back the calls it received. Both give each test its own
// application-data folder, which the windows built within that test share. The usual order is
// press, settle, compare, because a request is still pending when the click returns.
const char* const kPolicyText =
    "New password must include at least:\n1 uppercase character\n1 lowercase character\n1 number\n"
    "1 special character (!~+-.,@)";

// The window with the main window it opens replaced by a plain one, recording the record.
class RecordingLoginWindow : public kestrovia::app::LoginWindow {
 public:
  using LoginWindow::LoginWindow;
  // Holds one record per main window that was asked for and built, so its size doubles as the
  // count of completed sign-ins.
  std::vector<UserCredentials> opened;
  bool fail_to_open = false;

 protected:
  // Takes the place of the step that follows a successful sign-in. The record is moved into
  // `opened` and the window returned is an empty one, so no session or camera is involved.
  std::unique_ptr<QMainWindow> make_main_window(UserCredentials user_credentials) override {
    // Throws before the record is stored, so a failed opening leaves `opened` unchanged.
    if (fail_to_open) throw std::runtime_error("the main window could not be built");
    opened.push_back(std::move(user_credentials));
    return std::make_unique<QMainWindow>();
  }
};

// Waits until the answer to the last request has been handled (the page's buttons are
// enabled again once it has).
void settle(QWidget& window) {
  // Looking at the buttons of both pages lets one helper serve either request. With nothing
  // pending it returns at once. A timeout records a fatal failure but returns only from this
  // helper, so the calling test carries on to its own assertions.
  ASSERT_TRUE(windowtest::wait_until([&] {
    return button(window, "loginPushButton")->isEnabled() && button(window, "setPasswordPushButton")->isEnabled();
  }));
}

// click() runs the connected handlers before it returns, so callers can check the pending state or
// the input labels straight afterwards. A disabled button ignores the click.
void press_sign_in(QWidget& window, const QString& username, const QString& password) {
  field(window, "usernameLineEdit")->setText(username);
  field(window, "passwordLineEdit")->setText(password);
  button(window, "loginPushButton")->click();
}

// Works only usefully once the new-password page has been reached. Input that fails the page's own
// checks shows its label before this returns; a request needs settle() afterwards.
void press_set_password(QWidget& window, const QString& password, const QString& confirmation) {
  field(window, "newPasswordLineEdit")->setText(password);
  field(window, "confirmNewPasswordLineEdit")->setText(confirmation);
  button(window, "setPasswordPushButton")->click();
}

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails instead of throwing.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The mask drops the file-type bits: a regular file with st_mode 0100600 gives 0600, which
// compares directly with the expected mode. A failed stat gives 0.
unsigned file_mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// ---------------------------------------------------------------- against moto_server

class SignInMoto : public windowtest::Application, public ::testing::Test {
 public:
  // Starting the pool once per suite means its accounts keep their changes between tests. The
  // newcomer's temporary password is used up by the test that replaces it, so no other test here
  // relies on that account.
  static void SetUpTestSuite() { pool_ = new kestrovia::testing::MotoUserPool(); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  // The offset moves only the window's clock. The pool goes on issuing tokens by real time, which
  // is how a fresh token can look expired.
  Environment environment(double now_offset = 0.0) const {
    return environment_for((*pool_)["region"], (*pool_)["user_pool_id"], (*pool_)["client_id"], now_offset);
  }

  // Belongs to the test object, so each test starts without a remembered username, while several
  // windows within one test see the same file.
  signin_test::TemporaryAppData app_data_;
  static kestrovia::testing::MotoUserPool* pool_;
};
kestrovia::testing::MotoUserPool* SignInMoto::pool_ = nullptr;

// The second round starts with the first user's remembered name on disk, so its file check also
// shows that a new sign-in replaces the old name.
TEST_F(SignInMoto, EachRoleOpensTheMainWindowWithTheRecord) {
  struct Case {
    const char* user;
    const char* password;
    const char* role;
  } cases[] = {{"clinician", "clinician_password", "clinician"}, {"client", "client_password", "client"}};
  for (const auto& c : cases) {
    // Declared before the window, so it is destroyed after it and is in place for anything the
    // window pops up.
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.show();
    press_sign_in(window, QString::fromStdString((*pool_)[c.user]), QString::fromStdString((*pool_)[c.password]));
    // No second sign-in while the first is pending.
    EXPECT_FALSE(button(window, "loginPushButton")->isEnabled());
    EXPECT_FALSE(button(window, "forgotPasswordButton")->isEnabled());
    settle(window);

    ASSERT_EQ(window.opened.size(), 1u) << c.user;
    const UserCredentials& record = window.opened[0];
    // Six named entries (username, password, region_name, user_pool_id, app_client_ID, role) plus
    // three tokens make nine; the exact size catches an extra entry that the lookups below would
    // miss.
    EXPECT_EQ(record.size(), 9u);
    EXPECT_EQ(record.at("username"), (*pool_)[c.user]);
    EXPECT_EQ(record.at("password"), (*pool_)[c.password]);
    EXPECT_EQ(record.at("region_name"), "us-east-1");
    EXPECT_EQ(record.at("user_pool_id"), (*pool_)["user_pool_id"]);
    EXPECT_EQ(record.at("app_client_ID"), (*pool_)["client_id"]);
    EXPECT_EQ(record.at("role"), c.role);
    for (const char* token : {"access_token", "id_token", "refresh_token"}) EXPECT_FALSE(record.at(token).empty());
    // The streamed text is evaluated only when the expectation fails, so seen()[0] is never read
    // from an empty list.
    EXPECT_TRUE(boxes.seen().empty()) << boxes.seen()[0].text.toStdString();
    EXPECT_FALSE(window.isVisible());
    // Comparing whole contents shows that nothing but the username, in particular no password,
    // reaches the disk.
    EXPECT_EQ(file_bytes(app_data_.credentials_file()), "{\"username\": \"" + (*pool_)[c.user] + "\"}");
    EXPECT_EQ(file_mode(app_data_.credentials_file()), 0600u);
  }
}

// The file is seeded with a different name, so an unwanted save of the refused username would
// change its bytes.
TEST_F(SignInMoto, ARefusedSignInShowsTheProvidersMessageAndKeepsEverything) {
  std::filesystem::create_directories(std::filesystem::path(app_data_.credentials_file()).parent_path());
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the window is built and reads them.
  std::ofstream(app_data_.credentials_file()) << R"({"username": "someone_else"})";
  windowtest::BoxAnswerer boxes;
  RecordingLoginWindow window(environment());
  window.show();
  press_sign_in(window, QString::fromStdString((*pool_)["clinician"]), QStringLiteral("wrong-password"));
  settle(window);
  ASSERT_EQ(boxes.seen().size(), 1u);
  const windowtest::SeenBox& box = boxes.seen()[0];
  EXPECT_EQ(box.title, "Login Failed");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_TRUE(box.text.startsWith("Error: ")) << box.text.toStdString();
  // "Error: " is seven characters long, so a longer text means the provider's message follows the
  // prefix.
  EXPECT_GT(box.text.size(), 7);
  EXPECT_EQ(box.text_format, Qt::PlainText);
  EXPECT_TRUE(window.opened.empty());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(field(window, "usernameLineEdit")->text().toStdString(), (*pool_)["clinician"]);
  EXPECT_EQ(field(window, "passwordLineEdit")->text(), "wrong-password");
  EXPECT_EQ(file_bytes(app_data_.credentials_file()), R"({"username": "someone_else"})");
}

// Makes two attempts from a single sign-in: the weak password must not use up the challenge, or
// the second attempt could not complete.
TEST_F(SignInMoto, NewcomerSetsAPermanentPasswordOnTheSamePendingChallenge) {
  windowtest::BoxAnswerer boxes;
  RecordingLoginWindow window(environment());
  window.show();
  const QString newcomer = QString::fromStdString((*pool_)["newcomer"]);
  const QString temporary = QString::fromStdString((*pool_)["newcomer_password"]);
  press_sign_in(window, newcomer, temporary);
  settle(window);
  // Fatal, because the rest of the test works on this page.
  ASSERT_TRUE(part<QFrame>(window, "stateBFrame")->isVisible());
  EXPECT_FALSE(part<QFrame>(window, "stateAFrame")->isVisible());
  EXPECT_TRUE(field(window, "newPasswordLineEdit")->text().isEmpty());
  EXPECT_FALSE(label(window, "newPasswordErrorLabel")->isVisible());

  // The pool's policy refuses a weak password; the page stays on the same challenge.
  press_set_password(window, "abc", "abc");
  // Checked before settle(), while the request is pending: leaving the page then would drop the
  // challenge that the answer belongs to.
  EXPECT_FALSE(button(window, "backPushButton")->isEnabled());
  settle(window);
  EXPECT_EQ(label(window, "newPasswordErrorLabel")->text(), kPolicyText);
  EXPECT_TRUE(label(window, "newPasswordErrorLabel")->isVisible());
  ASSERT_TRUE(window.opened.empty());

  // Blanks around the password do not count and are not kept.
  press_set_password(window, " Permanent-pass-9! ", "Permanent-pass-9!");
  settle(window);
  ASSERT_EQ(window.opened.size(), 1u) << label(window, "newPasswordErrorLabel")->text().toStdString();
  const UserCredentials& record = window.opened[0];
  EXPECT_EQ(record.size(), 9u);
  EXPECT_EQ(record.at("username"), newcomer.toStdString());
  EXPECT_EQ(record.at("password"), "Permanent-pass-9!");
  EXPECT_EQ(record.at("role"), "client");
  EXPECT_FALSE(record.at("id_token").empty());
  EXPECT_TRUE(boxes.seen().empty());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(file_bytes(app_data_.credentials_file()), "{\"username\": \"" + newcomer.toStdString() + "\"}");
  // Asks the pool itself, independently of the window, so it shows that the trimmed password is
  // the one that was set, not merely the one recorded.
  EXPECT_TRUE(pool_->signs_in(newcomer.toStdString(), "Permanent-pass-9!"));
}

// With the offset of 172800 seconds the sign-in itself still succeeds, since the pool checks the
// password by its own clock. Only the role is lost: the clinician falls back to the lesser role
// instead of being trusted on an expired token.
TEST_F(SignInMoto, ATokenThatFailsItsCheckSignsInAsClient) {
  windowtest::BoxAnswerer boxes;
  // Read two days later, the clinician's fresh ID token has expired.
  RecordingLoginWindow window(environment(2 * 86400.0));
  window.show();
  press_sign_in(window, QString::fromStdString((*pool_)["clinician"]),
                QString::fromStdString((*pool_)["clinician_password"]));
  settle(window);
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "Warning");
  EXPECT_EQ(boxes.seen()[0].text, "Group ID Not Found: Continuing as Client");
  EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Information);
  ASSERT_EQ(window.opened.size(), 1u);
  EXPECT_EQ(window.opened[0].at("role"), "client");
}

// The blocks run in order on one path and each builds on what the last one left: a username file,
// text that is not JSON, no file, and finally a directory.
TEST_F(SignInMoto, RememberedUserName) {
  const std::string file = app_data_.credentials_file();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  {
    // An older file that holds a password loses it as soon as a window is built.
    std::ofstream(file) << R"({"username": "dr_maple", "password": "Clinician-pass-1!"})";
    ::chmod(file.c_str(), 0644);
    // Construction alone must read and rewrite the file; this window is neither shown nor used to
    // sign in.
    RecordingLoginWindow window(environment());
    EXPECT_EQ(field(window, "usernameLineEdit")->text(), "dr_maple");
    EXPECT_TRUE(part<QCheckBox>(window, "rememberCheckBox")->isChecked());
    EXPECT_EQ(file_bytes(file), R"({"username": "dr_maple"})");
    // The file was given mode 0644 above, so the rewrite has to tighten the permissions as well as
    // drop the password.
    EXPECT_EQ(file_mode(file), 0600u);
  }
  {
    // A file that is not JSON is left alone and shows nothing.
    std::ofstream(file) << "not json";
    RecordingLoginWindow window(environment());
    EXPECT_TRUE(field(window, "usernameLineEdit")->text().isEmpty());
    EXPECT_EQ(file_bytes(file), "not json");
  }
  {
    // Signing in with the box unchecked removes the file.
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.show();
    // The choice has to be made before the click, since the completed sign-in acts on it.
    part<QCheckBox>(window, "rememberCheckBox")->setChecked(false);
    press_sign_in(window, QString::fromStdString((*pool_)["clinician"]),
                  QString::fromStdString((*pool_)["clinician_password"]));
    settle(window);
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  {
    // With no file the box is checked again, although the last sign-in had it off: the unchecked
    // choice itself is not remembered.
    RecordingLoginWindow window(environment());
    EXPECT_TRUE(field(window, "usernameLineEdit")->text().isEmpty());
    EXPECT_TRUE(part<QCheckBox>(window, "rememberCheckBox")->isChecked());
  }
  {
    // A file that cannot be written warns, and the sign-in goes on.
    std::filesystem::create_directory(file);
    // A directory in the file's place makes writing fail even for a root user, whom permission
    // bits would not stop. The previous sign-in removed the file, so the name is free.
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.show();
    press_sign_in(window, QString::fromStdString((*pool_)["client"]), QString::fromStdString((*pool_)["client_password"]));
    settle(window);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Warning");
    EXPECT_EQ(boxes.seen()[0].text, "Failed to save your username.");
    // The record must still arrive, because saving the name is secondary to signing in.
    EXPECT_EQ(window.opened.size(), 1u);
  }
}

// ---------------------------------------------------------------- against the scripted pool

class SignInScripted : public windowtest::Application, public ::testing::Test {
 public:
  // The pool is a member, already constructed when SetUp runs, so its port is known. The variable
  // has to be set before a test builds its window.
  void SetUp() override {
    setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", pool_.endpoint().c_str(), 1);
  }
  // The environment belongs to the whole process, so the redirect is taken away before the next
  // test.
  void TearDown() override { unsetenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER"); }

  // The pool and client names need not exist anywhere; the client id matters only because a test
  // expects to find it in the request body.
  Environment environment() const { return environment_for("us-east-1", "us-east-1_Scripted", "scripted-client"); }

  // Signs in on the scripted pool up to the new-password page.
  void reach_new_password_page(RecordingLoginWindow& window) {
    // Each operation maps to a list of answers, hence the extra braces around the single one.
    // "session-1" is the value a later request must carry back to show that it answers this
    // challenge.
    pool_.script({{"InitiateAuth", {{{"status", 200}, {"body", {{"ChallengeName", "NEW_PASSWORD_REQUIRED"},
                                                                 {"Session", "session-1"}}}}}}});
    press_sign_in(window, "new_heron_0007", "Temp-pass-123!");
    settle(window);
    // Returns only from this helper when it fails; the calling test goes on.
    ASSERT_TRUE(part<QFrame>(window, "stateBFrame")->isVisible());
  }

  signin_test::TemporaryAppData app_data_;
  signin_test::ScriptedPool pool_;
};

TEST_F(SignInScripted, IncompleteInputSendsNothing) {
  RecordingLoginWindow window(environment());
  window.show();
  // The other tests leave this box alone and their sign-ins go through, so it starts checked; here
  // it is set explicitly for each case.
  QCheckBox* terms = part<QCheckBox>(window, "termsCheckBox");
  struct Case {
    const char* username;
    const char* password;
    bool terms;
    bool credentials_label;
    bool terms_label;
  } cases[] = {
      {"", "", false, true, true},
      {"dr_maple", "", false, true, true},
      {"dr_maple", "secret", false, false, true},
      {"", "secret", true, true, false},
  };
  // One window takes the rows in turn, so a label also has to disappear: the credentials label
  // shown by row two must be hidden in row three, and the terms label of row three in row four.
  for (const auto& c : cases) {
    terms->setChecked(c.terms);
    press_sign_in(window, c.username, c.password);
    EXPECT_EQ(label(window, "credentialsErrorLabel")->isVisible(), c.credentials_label) << c.username << c.password;
    EXPECT_EQ(label(window, "termsErrorLabel")->isVisible(), c.terms_label) << c.username << c.password;
    // Read without settle(): a button still enabled right after the click means no request was
    // started.
    EXPECT_TRUE(button(window, "loginPushButton")->isEnabled());
  }
  EXPECT_TRUE(pool_.calls().empty());

  // Complete input leaves an earlier label alone; a password of blanks is sent as typed.
  windowtest::BoxAnswerer boxes;
  pool_.script({{"InitiateAuth", {refusal("NotAuthorizedException", "Incorrect username or password.")}}});
  terms->setChecked(true);
  press_sign_in(window, "dr_maple", "   ");
  settle(window);
  // Left over from the last row, which had no username.
  EXPECT_TRUE(label(window, "credentialsErrorLabel")->isVisible());
  const json calls = pool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole body, so an added parameter or a trimmed password would fail it.
  EXPECT_EQ(calls[0]["body"], json({{"AuthFlow", "USER_PASSWORD_AUTH"},
                                    {"AuthParameters", {{"USERNAME", "dr_maple"}, {"PASSWORD", "   "}}},
                                    {"ClientId", "scripted-client"}}));
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].text, "Error: Incorrect username or password.");
}

// Each row gets a new window and one scripted answer, and must end the same way: one box, no main
// window, the sign-in window still up and no username saved.
TEST_F(SignInScripted, AnswersThatDoNotCompleteTheSignIn) {
  struct Case {
    const char* what;
    json answer;
    const char* title;
    QMessageBox::Icon icon;
    const char* text_start;
  } cases[] = {
      {"another challenge", json::parse(R"({"status": 200, "body": {"ChallengeName": "SMS_MFA", "Session": "s"}})"),
       "Login Failed", QMessageBox::Warning, "The sign-in could not be completed."},
      {"a result without an ID token",
       json::parse(R"({"status": 200, "body": {"AuthenticationResult": {"AccessToken": "a"}}})"), "Login Failed",
       QMessageBox::Warning, "The sign-in could not be completed."},
      {"markup in the message", refusal("NotAuthorizedException", "<b>refused</b>"), "Login Failed",
       QMessageBox::Warning, "Error: <b>refused</b>"},
      {"an answer that is not JSON", json::parse(R"({"status": 200, "body": "<html>"})"), "Unexpected Error",
       QMessageBox::Information, "Step X Failed: An unexpected error occurred.\n"},
  };
  for (const auto& c : cases) {
    pool_.script({{"InitiateAuth", {c.answer}}});
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.show();
    press_sign_in(window, "dr_maple", "Clinician-pass-1!");
    settle(window);
    ASSERT_EQ(boxes.seen().size(), 1u) << c.what;
    EXPECT_EQ(boxes.seen()[0].title, c.title) << c.what;
    EXPECT_EQ(boxes.seen()[0].icon, c.icon) << c.what;
    // Only the start is compared, because the unexpected-error text goes on with details after the
    // line break.
    EXPECT_TRUE(boxes.seen()[0].text.startsWith(c.text_start)) << c.what << ": " << boxes.seen()[0].text.toStdString();
    // With plain text, the markup row shows its tags as characters instead of formatting them.
    EXPECT_EQ(boxes.seen()[0].text_format, Qt::PlainText);
    EXPECT_TRUE(window.opened.empty()) << c.what;
    EXPECT_TRUE(window.isVisible()) << c.what;
    // The folder is shared by all rows, so a file written by one of them would fail this check in
    // every later row too.
    EXPECT_FALSE(std::filesystem::exists(app_data_.credentials_file())) << c.what;
  }
}

TEST_F(SignInScripted, UnverifiableTokenAndFailuresAfterTheAnswer) {
  // Set once for both blocks. The ID token cannot be parsed, so the role check fails while the
  // sign-in still has all three tokens.
  pool_.script({{"InitiateAuth",
                 {{{"status", 200},
                   {"body", {{"AuthenticationResult",
                              {{"AccessToken", "a"}, {"IdToken", "not-a-token"}, {"RefreshToken", "r"}}}}}}}}});
  {
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.show();
    press_sign_in(window, "dr_maple", "Clinician-pass-1!");
    settle(window);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Group ID Not Found: Continuing as Client");
    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].at("role"), "client");
    // The token is handed on as received even though no role could be read from it.
    EXPECT_EQ(window.opened[0].at("id_token"), "not-a-token");
  }
  {
    // A main window that cannot be built leaves the sign-in window up.
    windowtest::BoxAnswerer boxes;
    RecordingLoginWindow window(environment());
    window.fail_to_open = true;
    window.show();
    press_sign_in(window, "dr_maple", "Clinician-pass-1!");
    settle(window);
    // The first box is the missing-group warning, the second the failure to open; hence index 1
    // below.
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[1].title, "Unexpected Error");
    EXPECT_EQ(boxes.seen()[1].text,
              "Step X Failed: An unexpected error occurred.\nthe main window could not be built");
    EXPECT_TRUE(window.isVisible());
  }
}

TEST_F(SignInScripted, NoConnection) {
  // Replaces the address set by the fixture before the window is built. Nothing is expected to
  // listen on port 1, so the connection is refused quickly; TearDown removes the variable as
  // usual.
  setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", "http://127.0.0.1:1", 1);
  windowtest::BoxAnswerer boxes;
  RecordingLoginWindow window(environment());
  window.show();
  press_sign_in(window, "dr_maple", "Clinician-pass-1!");
  settle(window);
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "Unexpected Error");
  EXPECT_TRUE(boxes.seen()[0].text.startsWith("Step X Failed: An unexpected error occurred.\n"));
  // The details of a connection error are shown to the user, so the password that was being sent
  // must not appear in them.
  EXPECT_FALSE(boxes.seen()[0].text.contains("Clinician-pass-1!"));
  EXPECT_TRUE(window.opened.empty());
  EXPECT_TRUE(button(window, "loginPushButton")->isEnabled());
}

// The expected label selects the check: empty means the sign-in completes, a leading '*' means the
// rest is only a prefix, and other texts must match exactly.
TEST_F(SignInScripted, NewPasswordPageAnswers) {
  const json tokens = {{"AccessToken", "fallback-access"}, {"IdToken", "not-a-token"}, {"RefreshToken", "fallback-refresh"}};
  struct Case {
    const char* what;
    json respond;
    const char* label;  // empty: the sign-in completes
  } cases[] = {
      {"refused, pending session gone", refusal("NotAuthorizedException", "Invalid session"),
       "Unable to set password. Please sign in again."},
      {"refused by another rule", refusal("LimitExceededException", "Attempt limit exceeded"),
       "LimitExceededException: Attempt limit exceeded"},
      {"not JSON", json::parse(R"({"status": 200, "body": "<html>"})"), "*Unexpected error: "},
      {"no result: the fall-back sign-in supplies it", json::parse(R"({"status": 200, "body": {}})"), ""},
  };
  for (const auto& c : cases) {
    RecordingLoginWindow window(environment());
    window.show();
    reach_new_password_page(window);
    // Scripted only after the page is reached, because InitiateAuth now has to answer with tokens
    // instead of the challenge. The failing rows have the same tokens on offer, so their empty
    // `opened` shows that the fall-back is not tried after an error.
    pool_.script({{"RespondToAuthChallenge", {c.respond}},
                  {"InitiateAuth", {{{"status", 200}, {"body", {{"AuthenticationResult", tokens}}}}}}});
    press_set_password(window, "Permanent-pass-9!", "Permanent-pass-9!");
    settle(window);
    const QString shown = label(window, "newPasswordErrorLabel")->text();
    if (*c.label == '\0') {
      ASSERT_EQ(window.opened.size(), 1u) << c.what;
      EXPECT_EQ(window.opened[0].at("access_token"), "fallback-access");
      EXPECT_EQ(window.opened[0].at("refresh_token"), "fallback-refresh");
      EXPECT_EQ(window.opened[0].at("role"), "client");
      // On this page the missing-group notice goes into the label, where the sign-in page uses a
      // box.
      EXPECT_EQ(shown, "Warning: Group ID Not Found, Continuing as Client");
      const json calls = pool_.calls();
      ASSERT_GE(calls.size(), 3u);
      // Counted from the end, so calls of earlier rows do not matter: the last call is the
      // fall-back sign-in, and the one before it is the challenge response.
      EXPECT_EQ(calls[calls.size() - 2]["body"]["Session"], "session-1");
      EXPECT_EQ(calls.back()["body"]["AuthParameters"],
                json({{"USERNAME", "new_heron_0007"}, {"PASSWORD", "Permanent-pass-9!"}}));
    } else if (*c.label == '*') {
      // Skips the marker, so "*Unexpected error: " is compared as "Unexpected error: ".
      EXPECT_TRUE(shown.startsWith(c.label + 1)) << c.what << ": " << shown.toStdString();
      EXPECT_TRUE(window.opened.empty());
    } else {
      EXPECT_EQ(shown, c.label) << c.what;
      EXPECT_TRUE(label(window, "newPasswordErrorLabel")->isVisible());
      EXPECT_TRUE(window.opened.empty());
    }
  }
}

TEST_F(SignInScripted, LeavingTheNewPasswordPage) {
  RecordingLoginWindow window(environment());
  window.show();
  reach_new_password_page(window);
  // Taken after the page is reached, so the final comparison covers the rejected inputs, the way
  // back and the attempt without a challenge.
  const std::size_t calls_before = pool_.calls().size();

  struct Case {
    const char* password;
    const char* confirmation;
    const char* text;
  } cases[] = {
      {"", "", "Please enter and confirm your new password."},
      {"   ", "Permanent-pass-9!", "Please enter and confirm your new password."},
      {"Permanent-pass-9!", "Permanent-pass-8!", "Passwords do not match."},
  };
  // No settle() is needed, as these checks answer within the click. In the second row the blanks
  // count as nothing entered, so that message wins over the mismatch.
  for (const auto& c : cases) {
    press_set_password(window, c.password, c.confirmation);
    EXPECT_EQ(label(window, "newPasswordErrorLabel")->text(), c.text) << c.password;
  }

  button(window, "backPushButton")->click();
  EXPECT_TRUE(part<QFrame>(window, "stateAFrame")->isVisible());
  EXPECT_FALSE(label(window, "credentialsErrorLabel")->isVisible());
  EXPECT_FALSE(label(window, "termsErrorLabel")->isVisible());
  EXPECT_EQ(field(window, "usernameLineEdit")->text(), "new_heron_0007");
  EXPECT_EQ(field(window, "passwordLineEdit")->text(), "Temp-pass-123!");

  // Nothing is pending any more.
  window.goto_stateBFrame();
  // The page opens cleared: the entries and the mismatch message of the last row are gone.
  EXPECT_TRUE(field(window, "newPasswordLineEdit")->text().isEmpty());
  EXPECT_FALSE(label(window, "newPasswordErrorLabel")->isVisible());
  press_set_password(window, "Permanent-pass-9!", "Permanent-pass-9!");
  // The password is acceptable, so only the challenge dropped by going back can cause this
  // refusal.
  EXPECT_EQ(label(window, "newPasswordErrorLabel")->text(),
            "No pending password update session. Please go back and sign in again.");
  EXPECT_EQ(pool_.calls().size(), calls_before);
}

TEST_F(SignInScripted, VersionTitleAndTheWayToThePasswordReset) {
  // The shared environment is const and only points to its constants, so both are copied before
  // the tag is emptied. `constants` must outlive the windows that use it, which its place at the
  // top of the test ensures.
  kestrovia::app::AppEnvironment untagged = *environment();
  Constants constants = *untagged.constants;
  constants.APP_VERSION_TAG = "";
  untagged.constants = &constants;
  struct Case {
    Environment environment;
    const char* version;
  } cases[] = {{environment(), "v0.21.7-53-preview"},
               {std::make_shared<const kestrovia::app::AppEnvironment>(untagged), "v0.21.7-53"}};
  // With an empty tag the hyphen before it has to go as well: "v0.21.7-53", not "v0.21.7-53-".
  for (const auto& c : cases) {
    RecordingLoginWindow window(c.environment);
    EXPECT_EQ(label(window, "versionLabel")->text(), c.version);
    EXPECT_EQ(window.windowTitle(), "Kestrovia");
  }

  RecordingLoginWindow window(environment());
  window.show();
  button(window, "forgotPasswordButton")->click();
  EXPECT_FALSE(window.isVisible());
  bool reset_window_shown = false;
  // Searches by type among the application's top-level widgets; an instance that exists but is
  // hidden does not count.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (qobject_cast<kestrovia::app::ForgotPasswordWindow*>(top) != nullptr && top->isVisible()) reset_window_shown = true;
  }
  EXPECT_TRUE(reset_window_shown);
}

}  // namespace
